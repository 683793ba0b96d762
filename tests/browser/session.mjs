// One real Chromium with the test extension, set up the way a user's would be: the host is put in
// place by scripts/install.sh (program under a prefix, manifest in Chromium's NativeMessagingHosts
// folder), then Chromium starts with that configuration folder as its user-data-dir. Everything
// lives in one temporary folder (HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, APPDATA), so nothing is
// written into the real home and the host's keystore starts empty.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const extensionDir = join(here, "extension");
export const installScript = resolve(here, "../../scripts/install.sh");
export const hostName = "com.qapdun.qaplyxbe";
export const chromiumPath = process.env.QAP_CHROMIUM || "/usr/lib/chromium/chromium";

// Chromium's id for an extension with a "key": the first 32 hex digits of the SHA-256 of the DER
// public key, each digit 0-f written as a letter a-p.
export function extensionId() {
    const { key } = JSON.parse(readFileSync(join(extensionDir, "manifest.json"), "utf8"));
    const hex = createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32);
    return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

export function request(name, id, params = {}) {
    return { operation: { name, id: String(id) }, params };
}

async function loadPlaywright() {
    try {
        return (await import("playwright-core")).chromium;
    } catch {
        throw new Error(`playwright-core is missing in ${here}/node_modules: run scripts/setup.sh browser`);
    }
}

function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export class BrowserSession {
    constructor(hostBinary) {
        this.hostBinary = resolve(hostBinary);
        this.root = mkdtempSync(join(tmpdir(), "qapbrowser-"));
        this.env = {
            HOME: join(this.root, "home"),
            XDG_CONFIG_HOME: join(this.root, "config"),
            XDG_CACHE_HOME: join(this.root, "cache"),
            APPDATA: join(this.root, "appdata"),
        };
        for (const dir of Object.values(this.env)) mkdirSync(dir, { recursive: true });
        this.prefix = join(this.root, "prefix");
        this.hostPath = join(this.prefix, "lib", "qaplyxbe", "qaplyxbe");
        this.userDataDir = join(this.env.XDG_CONFIG_HOME, "chromium");
        this.id = extensionId();
        this.firstReplyMs = null;
    }

    installScriptRun(...args) {
        return execFileSync("bash", [installScript, ...args, "--prefix", this.prefix], {
            env: { PATH: process.env.PATH, ...this.env },
            encoding: "utf8",
        });
    }

    install() {
        return this.installScriptRun("install", "--binary", this.hostBinary, "--browsers", "chromium",
                                     "--chrome-ids", this.id);
    }

    uninstall() {
        return this.installScriptRun("uninstall");
    }

    async launch() {
        try {
            return await this.start();
        } catch (e) {
            await this.close();
            throw e;
        }
    }

    async start() {
        this.install();
        const chromium = await loadPlaywright();
        const env = { ...process.env, ...this.env };
        delete env.USERPROFILE; // the host would take it for its data folder when APPDATA is unset
        this.launchedAt = performance.now();
        this.context = await chromium.launchPersistentContext(this.userDataDir, {
            executablePath: chromiumPath,
            headless: true,
            env,
            args: [
                `--disable-extensions-except=${extensionDir}`,
                `--load-extension=${extensionDir}`,
                "--no-sandbox",
                "--disable-gpu",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--no-first-run",
                "--disable-quic",
            ],
        });
        this.worker = this.context.serviceWorkers()[0] ||
                      (await this.context.waitForEvent("serviceworker", { timeout: 30000 }));
        const expected = `chrome-extension://${this.id}/`;
        if (!this.worker.url().startsWith(expected)) {
            throw new Error(`extension loaded as ${this.worker.url()}, expected ${expected}`);
        }
        return this;
    }

    noteReply(result) {
        if (this.firstReplyMs === null && result.reply !== undefined) {
            this.firstReplyMs = Math.round(performance.now() - this.launchedAt);
        }
        return result;
    }

    // One message through sendNativeMessage; resolves to {reply} or {error: <browser message>}.
    async send(message, timeoutMs = 20000) {
        const call = this.worker.evaluate(([h, m]) => self.qapSend(h, m), [hostName, message]);
        return this.noteReply(await withTimeout(call, timeoutMs, "sendNativeMessage"));
    }

    // A connectNative port: one host process for all messages posted on it.
    async open() {
        return this.worker.evaluate((h) => self.qapOpen(h), hostName);
    }

    async post(port, message, timeoutMs = 20000) {
        const result = await this.worker.evaluate(([p, m, t]) => self.qapPost(p, m, t), [port, message, timeoutMs]);
        return this.noteReply(result);
    }

    async disconnect(port) {
        return this.worker.evaluate((p) => self.qapClose(p), port);
    }

    // Host processes started from the installed program, found by their command line.
    hostPids() {
        const pids = [];
        for (const entry of readdirSync("/proc")) {
            if (!/^\d+$/.test(entry)) continue;
            try {
                const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
                if (args.includes(this.hostPath) && isRunning(entry)) pids.push(Number(entry));
            } catch {
                // the process ended while we looked
            }
        }
        return pids;
    }

    hostLogTail(lines = 30) {
        const log = join(this.env.APPDATA, "QAPDUN", "logs", "messages.log");
        if (!existsSync(log)) return "(no host log)";
        return readFileSync(log, "utf8").split("\n").slice(-lines).join("\n");
    }

    async close({ keep = false } = {}) {
        if (this.context) await this.context.close().catch(() => {});
        if (!keep) rmSync(this.root, { recursive: true, force: true });
    }
}

// A process that has ended but not yet been reaped by the browser counts as gone.
export function isRunning(pid) {
    try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
    } catch {
        return false;
    }
}
