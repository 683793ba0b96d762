// The browser test's cases, the same for every browser: each takes a launched BrowserSession, whose
// browser entry holds what differs between the browsers. The extension makes every call through
// the client module, so each case also checks the module against the real browser and host.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { hostName, isRunning } from "./session.mjs";

const PASSWORD = "Browser-Test-42";
const CUV = "51824753556";
const SMIME_HEADER =
    "\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n" +
    "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=smime.p7m\r\n\r\n";
// Chromium kills a host that lingers after its port closed about two seconds later, Firefox about
// three; a host that is gone well before that ended by itself.
const SELF_EXIT_LIMIT_MS = 1500;
const BROWSER_READ_LIMIT = 1024 * 1024;
// How long the stalled-host case waits for a reply: far above a healthy host's answer, which the
// case does not wait for anyway.
const STALL_TIMEOUT_MS = 500;

export const measurements = {};

function valueOf(answer, what) {
    assert.equal(answer.error, undefined, `${what}: ${JSON.stringify(answer.error)}`);
    return answer.value;
}

function errorOf(answer, what) {
    assert.notEqual(answer.error, undefined, `${what}: succeeded with ${JSON.stringify(answer.value)?.slice(0, 200)}`);
    assert.equal(answer.error.name, "QaplyxbeError", `${what}: ${answer.error.message}`);
    return answer.error;
}

function request(name, id, params = {}) {
    return { operation: { name, id: String(id) }, params };
}

async function waitUntil(condition, limitMs) {
    const start = performance.now();
    while (!condition()) {
        if (performance.now() - start > limitMs) return null;
        await new Promise((r) => setTimeout(r, 10));
    }
    return performance.now() - start;
}

// "init" through sendNativeMessage: the browser finds the installed manifest, starts the host and
// hands it the environment it was started with.
export async function initBySendNativeMessage(session) {
    const reply = valueOf(await session.send("init", { client: "browser-test", echo: "ping" }), "init");
    assert.equal(reply.version, "3.1.2");
    assert.equal(reply.echo, "ping");
    assert.equal(reply.defaultKeystoreDir, `${session.env.APPDATA}/QAPDUN`);
}

// A whole credential request over one connectNative port: the request, the certificate the issuing
// service issues for it (asked by the extension in the middle of requestCredential), the insert,
// the listing, and a signature checked outside the host.
export async function credentialSessionOverOnePort(session) {
    const device = "browser-test-device";
    const alias = `KRND:${CUV}_${device}`;
    const port = await session.open();
    try {
        const call = async (name, params) => valueOf(await session.call(port, name, params), name);
        await call("init", { client: "browser-test" });
        const inserted = valueOf(await session.requestCredential(port, { name1: device, cuv: CUV, password: PASSWORD }),
                                 "requestCredential");
        assert.deepEqual(inserted, { Crypto_Alias: alias });
        const issued = session.issued.at(-1);
        assert.match(issued.subject, new RegExp(`^CN=${device}$`, "m"));
        assert.match(issued.subject, new RegExp(`^O=${CUV}$`, "m"));

        const listed = await call("getCredentials", { filter: { alias } });
        assert.equal(listed.credentials.length, 1, JSON.stringify(listed));
        const c = listed.credentials[0];
        assert.deepEqual(
            [c.credentialType, c.name1, c.cuv, c.legalName, c.sha1FingerPrint, c.alias],
            ["D", device, CUV, session.legalName, issued.sha1.toUpperCase(), alias]);

        const data = `signed through the browser at ${new Date().toISOString()}`;
        const signed = await call("signData", { alias, password: PASSWORD, data });
        assert.ok(signed.result.startsWith(SMIME_HEADER), `no S/MIME headers: ${JSON.stringify(signed.result.slice(0, 80))}`);
        const verified = session.pki.verify(signed.result.slice(SMIME_HEADER.length));
        assert.equal(verified.content, data);
        assert.equal(verified.signerSha1, issued.sha1);
    } finally {
        await session.disconnect(port);
    }
}

// The client module has no way to send "createRequest" or "insertCredential" on their own. Sent
// past it through two sendNativeMessage calls, they reach two host processes, and the second host
// refuses the insert.
export async function requestPairSplitOverTwoProcesses(session) {
    for (const name of ["createRequest", "insertCredential"]) {
        const refused = errorOf(await session.send(name, {}), `${name} alone`);
        assert.equal(refused.kind, "invalid", refused.message);
    }
    const created = await session.sendUnchecked(request("createRequest", 7, {
        name1: "browser-test-split", cuv: CUV, password: PASSWORD,
    }));
    assert.ok(created.reply?.requestId, JSON.stringify(created));
    const issued = session.pki.issue(created.reply.p10base64);
    const inserted = await session.sendUnchecked(request("insertCredential", 8, {
        requestId: created.reply.requestId, p7cbase64: issued.p7cbase64, legalName: session.legalName,
        sha1FingerPrint: issued.sha1,
    }));
    assert.deepEqual(inserted, {
        reply: {
            errorCode: 4015, errorMessage: "Expected previous operation createRequest but got init",
            errorDetail: "insertCredential must be the request right after createRequest, on the same port " +
                "(connectNative): the previous request of this host process was \"init\". Send createRequest again.",
        },
    });
}

// The one host process started since `before` (a set of pids) was taken.
function newHostPid(session, before) {
    const started = session.hostPids().filter((p) => !before.has(p));
    assert.equal(started.length, 1, `host processes for the session: ${started}`);
    return started[0];
}

// A host that stops answering (stopped by a signal here): the call fails with the timeout error
// instead of waiting for ever, the session ends with it, a request after that fails at once, and
// the port the timeout closed makes the host end once it runs again.
export async function stalledHostTimesOut(session) {
    const pidsBefore = new Set(session.hostPids());
    const port = await session.open();
    let pid;
    try {
        valueOf(await session.call(port, "init"), "init");
        pid = newHostPid(session, pidsBefore);
        process.kill(pid, "SIGSTOP");
        const started = performance.now();
        const stalled = errorOf(await session.call(port, "getCredentialCount", {}, { timeout: STALL_TIMEOUT_MS }),
                                "a call to a stopped host");
        assert.deepEqual([stalled.kind, stalled.operation], ["timeout", "getCredentialCount"], stalled.message);
        assert.ok(performance.now() - started >= STALL_TIMEOUT_MS, "the timeout came early");
        const after = errorOf(await session.call(port, "chooseFile"), "a call after the timeout");
        assert.equal(after.kind, "disconnected", after.message);
    } finally {
        if (pid) process.kill(pid, "SIGCONT");
        await session.disconnect(port);
    }
    assert.notEqual(await waitUntil(() => !isRunning(pid), 6000), null, "the host was still running 6 s after its session ended");
}

// When the extension closes its session, the host sees the end of its input and ends by itself,
// well before the browser would kill it; its trace file shows the loop's orderly end. The browser
// started it in the program's folder with the browser's own arguments.
export async function hostEndsOnDisconnect(session) {
    const hostDir = dirname(session.hostPath);
    const traces = () => readdirSync(hostDir).filter((f) => /^wq-\d+\.log$/.test(f));
    const marker = join(hostDir, "wq.txt");
    const tracesBefore = new Set(traces());
    const pidsBefore = new Set(session.hostPids());
    writeFileSync(marker, "");
    const port = await session.open();
    let pid;
    try {
        valueOf(await session.call(port, "init"), "init");
        pid = newHostPid(session, pidsBefore);
        const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").slice(1, -1);
        assert.deepEqual(args, session.browser.hostArguments(session));
        assert.equal(readlinkSync(`/proc/${pid}/cwd`), hostDir);
    } finally {
        rmSync(marker, { force: true });
    }
    await session.disconnect(port);
    const ms = await waitUntil(() => !isRunning(pid), 6000);
    assert.notEqual(ms, null, "the host was still running 6 s after the disconnect");
    measurements.exitAfterDisconnectMs = Math.round(ms);
    assert.ok(ms < SELF_EXIT_LIMIT_MS, `the host ended ${Math.round(ms)} ms after the disconnect`);

    const trace = traces().filter((f) => !tracesBefore.has(f));
    assert.equal(trace.length, 1, `new trace files: ${trace}`);
    const lines = readFileSync(join(hostDir, trace[0]), "latin1").trimEnd().split("\n");
    rmSync(join(hostDir, trace[0]));
    assert.match(lines.at(-1), /^log_msg: {2}stop /);
}

// Without the manifest the browser cannot find the host: the install step is what makes it work.
export async function hostNotFoundAfterUninstall(session) {
    const manifest = join(session.manifestDir, `${hostName}.json`);
    assert.ok(existsSync(manifest), `${manifest} was not installed`);
    // The browser also reads the system-wide folders, which the packages fill.
    for (const dir of session.browser.systemManifestDirs) {
        const systemManifest = join(dir, `${hostName}.json`);
        assert.ok(!existsSync(systemManifest), `${systemManifest} exists (a package is installed here), so the host stays findable`);
    }
    session.uninstall();
    try {
        assert.ok(!existsSync(manifest), "uninstall left the manifest");
        const failure = errorOf(await session.send("init"), "init without a manifest");
        assert.deepEqual([failure.kind, failure.browserMessage], ["notFound", session.browser.notFound]);
    } finally {
        session.install();
    }
    valueOf(await session.send("init"), "init after installing again");
}

// What cannot reach the host is stopped where it is known: a request the host would refuse (too
// long, or a text that is not ASCII) by the client module before anything is sent, and a reply
// over the browser's 1 MiB read limit by the browser, which the module reports as such. Both
// boundaries are checked from the side that passes.
export async function limitsOfRequestsAndReplies(session) {
    const requestLength = (echo) => JSON.stringify(request("init", 0, { echo })).length;
    // Characters that JSON writes as escapes count as the host will see them.
    let echo = "<\t\\\"&".repeat(100);
    echo += "a".repeat(19999 - requestLength(echo));
    assert.equal(requestLength(echo), 19999);
    assert.equal(valueOf(await session.send("init", { echo }), "the longest request").echo, echo);
    const tooLong = errorOf(await session.send("init", { echo: `${echo}a` }), "a request one character too long");
    assert.equal(tooLong.kind, "invalid", tooLong.message);

    for (const text of ["caf\u00e9", "del\u007f", "\u{1F511}"]) {
        const refused = errorOf(await session.send("signData", { alias: "a", password: "p", data: text }),
                                `data ${JSON.stringify(text)}`);
        assert.equal(refused.kind, "invalid", refused.message);
        assert.match(refused.message, /params\.data .*U\+[0-9A-F]{4}/);
    }

    // The host puts config.json's content into its "init" reply, which gives a reply of any size: one
    // of 1 MiB is read, and one byte more is never sent (a browser would drop it and say only that
    // something failed); the extension gets the host's error 4449 instead.
    const settings = join(session.env.APPDATA, "QAPDUN");
    mkdirSync(settings, { recursive: true });
    const config = join(settings, "config.json");
    const plain = valueOf(await session.send("init"), "init");
    const baseLength = JSON.stringify({ ...plain, config: {} }).length;
    const padTo = (bytes) => writeFileSync(config, JSON.stringify({ pad: "x".repeat(bytes - baseLength - 8) }));
    try {
        padTo(BROWSER_READ_LIMIT);
        const largest = valueOf(await session.send("init"), "a reply of 1 MiB");
        assert.equal(JSON.stringify(largest).length, BROWSER_READ_LIMIT);
        padTo(BROWSER_READ_LIMIT + 1);
        const over = errorOf(await session.send("init"), "a reply one byte over 1 MiB");
        assert.deepEqual([over.kind, over.code, over.codeName, over.errorMessage],
                         ["host", 4449, "REPLY_TOO_LARGE", `Reply of ${BROWSER_READ_LIMIT + 1} bytes exceeds the limit of 1048576 bytes`]);
        assert.match(over.detail, /config\.json is too large/);
    } finally {
        rmSync(config, { force: true });
    }
}

export const allCases = [
    initBySendNativeMessage,
    credentialSessionOverOnePort,
    requestPairSplitOverTwoProcesses,
    hostEndsOnDisconnect,
    stalledHostTimesOut,
    hostNotFoundAfterUninstall,
    limitsOfRequestsAndReplies,
];
