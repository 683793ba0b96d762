// One real browser with the test extension, set up the way a user's would be: the host is put in
// place by scripts/install.sh (program under a prefix, manifest in the browser's per-user folder),
// and the extension, built from tests/browser/extension and the client module, talks to it through
// the browser's own native messaging. The driver reaches the extension through a page the test
// serves on 127.0.0.1, whose content script relays commands to the extension's background.
// Everything lives in one temporary folder (HOME, the XDG folders, APPDATA), so nothing is written
// into the real home and the host's keystore starts empty.
import { execFileSync } from "node:child_process";
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { extensionIdOfKey } from "../../scripts/extension-id.mjs";
import { TestPki } from "./pki.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const extensionSource = join(here, "extension");
const clientModule = resolve(here, "../../clients/js/qaplyxbe.js");
const installScript = resolve(here, "../../scripts/install.sh");
export const hostName = "com.qapdun.qaplyxbe";
const manifestFile = `${hostName}.json`;

// Chromium's id for the extension, by the script the README gives authors: Chromium loading the
// extension under that id is what makes the test's install work.
const chromiumExtensionId = (manifest) => extensionIdOfKey(manifest.key);

async function importDriver(name) {
    try {
        return await import(name);
    } catch {
        throw new Error(`${name} is missing in ${here}/node_modules: run scripts/setup.sh browser`);
    }
}

// What differs between the browsers: how to start one with the extension, where it reads manifests,
// how it starts the host and the texts of its own failures.
export const browsers = {
    chromium: {
        executable: process.env.QAP_CHROMIUM || "/usr/lib/chromium/chromium",
        extensionId: chromiumExtensionId,
        idsOption: "--chrome-ids",
        manifestDir: (env) => join(env.XDG_CONFIG_HOME, "chromium", "NativeMessagingHosts"),
        systemManifestDirs: ["/etc/chromium/native-messaging-hosts"],
        hostArguments: (session) => [`chrome-extension://${session.extensionId}/`],
        notFound: "Specified native messaging host not found.",
        // A host still running after its port closed is killed about two seconds later.
        async launch(session, env) {
            const { chromium } = await importDriver("playwright-core");
            const context = await chromium.launchPersistentContext(join(env.XDG_CONFIG_HOME, "chromium"), {
                executablePath: this.executable,
                headless: true,
                env,
                args: [
                    `--disable-extensions-except=${session.extensionDir}`,
                    `--load-extension=${session.extensionDir}`,
                    "--no-sandbox",
                    "--disable-gpu",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--no-first-run",
                    "--disable-quic",
                ],
            });
            const page = context.pages()[0] ?? (await context.newPage());
            return { page, close: () => context.close() };
        },
    },
    firefox: {
        executable: process.env.QAP_FIREFOX || "/usr/lib/firefox-esr/firefox-esr",
        extensionId: (manifest) => manifest.browser_specific_settings.gecko.id,
        idsOption: "--firefox-ids",
        manifestDir: (env) => join(env.HOME, ".mozilla", "native-messaging-hosts"),
        systemManifestDirs: ["/usr/lib/mozilla/native-messaging-hosts", "/usr/lib64/mozilla/native-messaging-hosts"],
        hostArguments: (session) => [join(session.manifestDir, manifestFile), session.extensionId],
        notFound: `No such native application ${hostName}`,
        // WebDriver BiDi loads the unpacked extension as a temporary add-on: no signing needed.
        async launch(session, env) {
            const { default: puppeteer } = await importDriver("puppeteer-core");
            const browser = await puppeteer.launch({
                browser: "firefox",
                executablePath: this.executable,
                headless: true,
                env,
                userDataDir: join(session.root, "firefox-profile"),
            });
            try {
                const id = await browser.installExtension(session.extensionDir);
                if (id !== session.extensionId) throw new Error(`add-on installed as ${id}, expected ${session.extensionId}`);
                const page = (await browser.pages())[0] ?? (await browser.newPage());
                return { page, close: () => browser.close() };
            } catch (e) {
                await browser.close().catch(() => {});
                throw e;
            }
        },
    },
};

function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The page the content script runs on, and the issuing service the extension's requestCredential
// step talks to (the test PKI answers a PKCS#10 request with the certificate chain).
const PAGE = `<!doctype html><title>qaplyxbe browser test</title><script>
let next = 0;
const waiting = new Map();
window.addEventListener("message", (event) => {
    if (event.source !== window || event.data?.qapAnswer === undefined) return;
    waiting.get(event.data.id)?.(event.data.qapAnswer);
    waiting.delete(event.data.id);
});
window.qapCall = (command) => new Promise((resolve) => {
    const id = ++next;
    waiting.set(id, resolve);
    window.postMessage({ qapCommand: command, id }, window.location.origin);
});
</script>`;

function startServer(session) {
    const server = createServer((req, res) => {
        if (req.method === "GET" && req.url === "/") {
            res.writeHead(200, { "content-type": "text/html" }).end(PAGE);
            return;
        }
        if (req.method === "POST" && req.url === "/issue") {
            const body = [];
            req.on("data", (chunk) => body.push(chunk));
            req.on("end", () => {
                try {
                    const issued = session.pki.issue(Buffer.concat(body).toString("latin1"));
                    session.issued.push(issued);
                    res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" })
                        .end(JSON.stringify({ p7cbase64: issued.p7cbase64, sha1FingerPrint: issued.sha1,
                                              legalName: session.legalName }));
                } catch (e) {
                    res.writeHead(500, { "access-control-allow-origin": "*" }).end(String(e.message));
                }
            });
            return;
        }
        res.writeHead(404).end();
    });
    return new Promise((resolvePort, reject) => {
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => resolvePort(server));
    });
}

export class BrowserSession {
    constructor(browserName, hostBinary) {
        this.browserName = browserName;
        this.browser = browsers[browserName];
        if (!this.browser) throw new Error(`unknown browser ${browserName} (known: ${Object.keys(browsers)})`);
        this.hostBinary = resolve(hostBinary);
        this.root = mkdtempSync(join(tmpdir(), `qapbrowser-${browserName}-`));
        this.env = {
            HOME: join(this.root, "home"),
            XDG_CONFIG_HOME: join(this.root, "config"),
            XDG_CACHE_HOME: join(this.root, "cache"),
            XDG_DATA_HOME: join(this.root, "data"),
            XDG_STATE_HOME: join(this.root, "state"),
            XDG_RUNTIME_DIR: join(this.root, "runtime"),
            APPDATA: join(this.root, "appdata"),
        };
        for (const dir of Object.values(this.env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
        this.prefix = join(this.root, "prefix");
        this.hostPath = join(this.prefix, "lib", "qaplyxbe", "qaplyxbe");
        this.extensionDir = join(this.root, "extension");
        const manifest = JSON.parse(readFileSync(join(extensionSource, "manifest.json"), "utf8"));
        this.extensionId = this.browser.extensionId(manifest);
        this.manifestDir = this.browser.manifestDir(this.env);
        this.legalName = "Browser Test Pty Ltd";
        this.issued = [];
        this.firstReplyMs = null;
    }

    get pki() {
        this.testPki ??= new TestPki();
        return this.testPki;
    }

    installScriptRun(...args) {
        return execFileSync("bash", [installScript, ...args, "--prefix", this.prefix], {
            env: { PATH: process.env.PATH, ...this.env },
            encoding: "utf8",
        });
    }

    install() {
        return this.installScriptRun("install", "--binary", this.hostBinary, "--browsers", this.browserName,
                                     this.browser.idsOption, this.extensionId);
    }

    uninstall() {
        return this.installScriptRun("uninstall");
    }

    // The extension as the test loads it: its own files and the client module beside them.
    buildExtension() {
        cpSync(extensionSource, this.extensionDir, { recursive: true });
        copyFileSync(clientModule, join(this.extensionDir, "qaplyxbe.js"));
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
        this.buildExtension();
        this.install();
        this.server = await startServer(this);
        this.origin = `http://127.0.0.1:${this.server.address().port}`;
        const env = { ...process.env, ...this.env };
        delete env.USERPROFILE; // the host would take it for its data folder when APPDATA is unset
        this.launchedAt = performance.now();
        this.driver = await this.browser.launch(this, env);
        this.page = this.driver.page;
        await this.page.goto(`${this.origin}/`);
        await this.page.waitForSelector("html[data-qap-relay=ready]", { timeout: 30000 });
        return this;
    }

    // One command to the extension's background; resolves to {value} or {error: {kind, ...}}.
    async command(command, timeoutMs = 20000) {
        const call = this.page.evaluate((c) => window.qapCall(c), command);
        const answer = await withTimeout(call, timeoutMs, `${command.cmd} ${command.name ?? ""}`);
        if (answer.relayError) throw new Error(`the relay failed: ${answer.relayError}`);
        if (this.firstReplyMs === null && answer.value !== undefined) {
            this.firstReplyMs = Math.round(performance.now() - this.launchedAt);
        }
        return answer;
    }

    // An operation through the client module's single-request function (sendNativeMessage).
    send(name, params = {}) {
        return this.command({ cmd: "send", name, params });
    }

    // A message straight to sendNativeMessage, past the client module's checks; resolves to
    // {reply} or {browserError}.
    async sendUnchecked(message) {
        return (await this.command({ cmd: "unchecked", message })).value;
    }

    // A client module Session: one connectNative port, one host process.
    async open() {
        return (await this.command({ cmd: "open" })).value;
    }

    call(session, name, params = {}, options = undefined) {
        return this.command({ cmd: "session", id: session, name, params, options });
    }

    requestCredential(session, params) {
        return this.command({ cmd: "requestCredential", id: session, params, issuer: `${this.origin}/issue` }, 60000);
    }

    disconnect(session) {
        return this.command({ cmd: "close", id: session });
    }

    // Host processes started from the installed program, found by their command line.
    hostPids() {
        const pids = [];
        for (const entry of readdirSync("/proc")) {
            if (!/^\d+$/.test(entry)) continue;
            try {
                const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
                if (args[0] === this.hostPath && isRunning(entry)) pids.push(Number(entry));
            } catch {
                // the process ended while we looked
            }
        }
        return pids;
    }

    hostLogTail(lines = 30) {
        const log = join(this.env.APPDATA, "QAPDUN", "logs", "messages.log");
        if (!existsSync(log)) return "(no host log)";
        return readFileSync(log, "utf8").split("\n").slice(-lines).join("\n").slice(-4000);
    }

    async close({ keep = false } = {}) {
        if (this.driver) await this.driver.close().catch(() => {});
        if (this.server) this.server.close();
        this.testPki?.dispose();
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
