// The client module's own logic, where the browser tests cannot reach it: the browsers' failure
// texts that a healthy host never provokes, a session whose port the browser closes, and the
// request/insert pair with a scripted port (what is posted, in which order, and what is refused
// while the pair runs). The happy paths run against real browsers and the real host in
// tests/browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { browserFailure, QaplyxbeError, Session } from "../../clients/js/qaplyxbe.js";

// A connectNative port whose host answers each posted request with the next scripted reply.
function fakeRuntime(answer = () => ({})) {
    const runtime = { lastError: undefined, ports: [] };
    runtime.connectNative = () => {
        const listeners = { message: [], disconnect: [] };
        const port = {
            posted: [],
            onMessage: { addListener: (f) => listeners.message.push(f) },
            onDisconnect: { addListener: (f) => listeners.disconnect.push(f) },
            postMessage(request) {
                port.posted.push(request);
                const reply = answer(request);
                if (reply !== undefined) queueMicrotask(() => listeners.message.forEach((f) => f(reply)));
            },
            disconnect() {},
            // The browser closing the port: Chromium sets lastError, Firefox sets port.error.
            drop({ lastError, error } = {}) {
                runtime.lastError = lastError && { message: lastError };
                port.error = error && { message: error };
                listeners.disconnect.forEach((f) => f(port));
                runtime.lastError = undefined;
            },
        };
        runtime.ports.push(port);
        return port;
    };
    return runtime;
}

test("each browser's failure texts map to one kind", () => {
    const cases = [
        ["Specified native messaging host not found.", "notFound"],
        ["No such native application com.qapdun.qaplyxbe", "notFound"],
        ["Access to the specified native messaging host is forbidden.", "forbidden"],
        ["Native host has exited.", "exited"],
        ["An unexpected error occurred", "exited"],
        ["Error when communicating with the native messaging host.", "tooLarge"],
        ["Native application tried to send a message of 1048577 bytes, which exceeds the limit of 1048576 bytes.", "tooLarge"],
        ["Attempt to postMessage on disconnected port", "browser"],
        [undefined, "browser"],
    ];
    for (const [text, kind] of cases) {
        const e = browserFailure(text, "init");
        assert.ok(e instanceof QaplyxbeError);
        assert.deepEqual([e.kind, e.browserMessage, e.errorCode], [kind, text ?? "", undefined], String(text));
    }
});

test("a port the browser closes fails the waiting and every later request with its reason", async () => {
    for (const drop of [{ lastError: "Native host has exited." }, { error: "An unexpected error occurred" }, {}]) {
        const runtime = fakeRuntime(() => undefined);
        const session = new Session({ runtime });
        const waiting = session.getCredentialCount();
        runtime.ports[0].drop(drop);
        const expected = drop.lastError || drop.error ? "exited" : "disconnected";
        await assert.rejects(waiting, { kind: expected });
        await assert.rejects(session.chooseFile(), { kind: expected });
        assert.equal(runtime.ports[0].posted.length, 1, "a request was posted on a closed port");
    }
});

test("the host's error reply surfaces with its code and message unchanged", async () => {
    const replies = [{ errorCode: 4400, errorMessage: "" }, { errorCode: "-1", errorMessage: "Failed to initialise library" }];
    const session = new Session({ runtime: fakeRuntime(() => replies.shift()) });
    await assert.rejects(session.checkPassword({ password: "x" }), { kind: "host", errorCode: 4400, errorMessage: "" });
    await assert.rejects(session.init(), { kind: "host", errorCode: "-1", errorMessage: "Failed to initialise library" });
});

test("requestCredential sends the pair with nothing between, and refuses other requests meanwhile", async () => {
    const host = (r) => ({
        createRequest: { requestId: "rid-1", p10base64: "UDEw", Crypto_Request: "/k/request.req" },
        insertCredential: { Crypto_Alias: "KRND:1_d" },
    })[r.operation.name] ?? { count: "1" };
    for (const exportFiles of [false, true]) {
        const runtime = fakeRuntime(host);
        const session = new Session({ runtime });
        let duringIssue;
        const inserted = await session.requestCredential(
            { keystoreFilePath: "/k/ks.xml", name1: "d", cuv: "1", password: "Pw-123456789", exportFiles },
            async (created) => {
                assert.equal(created.requestId, "rid-1");
                duringIssue = session.getCredentials({ filter: { alias: "KRND:1_d" } });
                await assert.rejects(duringIssue, { kind: "busy" });
                await assert.rejects(session.requestCredential({}, async () => ({})), { kind: "busy" });
                return { p7cbase64: "UDdj", legalName: "L", sha1FingerPrint: "AB".repeat(20) };
            });
        assert.deepEqual(inserted, { Crypto_Alias: "KRND:1_d" });
        const [create, insert, ...rest] = runtime.ports[0].posted;
        assert.deepEqual(create, { operation: { name: "createRequest", id: "7" },
                                   params: { keystoreFilePath: "/k/ks.xml", name1: "d", cuv: "1", password: "Pw-123456789" } });
        assert.deepEqual(insert, { operation: { name: "insertCredential", id: "8" }, params: {
            keystoreFilePath: "/k/ks.xml", requestId: "rid-1", p7cbase64: "UDdj", legalName: "L",
            sha1FingerPrint: "AB".repeat(20), ...(exportFiles ? { password: "Pw-123456789" } : {}) } });
        assert.deepEqual(rest, []);
        // Once the pair is over, the session takes requests again.
        await session.getCredentialCount();
    }
});

test("a failed step ends the pair without an insert", async () => {
    const steps = [
        [{ errorCode: 4401, errorMessage: "" }, async () => assert.fail("issued after a failed request"), { kind: "host", errorCode: 4401 }],
        [{ requestId: "r", p10base64: "P" }, async () => { throw new Error("service down"); }, { message: "service down" }],
        [{ requestId: "r", p10base64: "P" }, async () => ({ p7cbase64: "x", legalName: "Caf\u00e9", sha1FingerPrint: "0" }), { kind: "invalid" }],
    ];
    for (const [createReply, issue, expected] of steps) {
        const runtime = fakeRuntime((r) => (r.operation.name === "createRequest" ? createReply : {}));
        const session = new Session({ runtime });
        await assert.rejects(session.requestCredential({ name1: "d", cuv: "1", password: "p" }, issue), expected);
        assert.deepEqual(runtime.ports[0].posted.map((r) => r.operation.name), ["createRequest"]);
    }
});

test("a non-ASCII text anywhere in the parameters is refused with its place", async () => {
    const runtime = fakeRuntime();
    const session = new Session({ runtime });
    await assert.rejects(session.getCredentials({ filter: [["legalName", "ok"], ["name1", "Zo\u00eb"]] }),
                         { kind: "invalid", message: /params\.filter\.filter\[1\]\[1\] has the character U\+00EB at position 2/ });
    assert.deepEqual(runtime.ports[0].posted, []);
});
