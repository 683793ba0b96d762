// The client module's own logic, where the browser tests cannot reach it: the browsers' failure
// texts that a healthy host never provokes, replies the host on this branch does not send yet
// (errorDetail, pages, 4449), timeouts and aborts, a port the browser closes or a reply it drops,
// bad arguments, and the request/insert pair with a scripted port. The happy paths run against
// real browsers and the real host in tests/browser.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import * as qaplyxbe from "../../clients/js/qaplyxbe.js";
import { pagingHost, scriptedRuntime } from "./scripted_runtime.mjs";

const { ERROR_CODES, ErrorCode, QaplyxbeError, Session, errorCodeInfo, sendRequest } = qaplyxbe;

const never = () => undefined;
const rejectsWith = (promise, expected) => assert.rejects(promise, (e) => {
    assert.ok(e instanceof QaplyxbeError, `${e?.constructor?.name}: ${e?.message}`);
    for (const [key, value] of Object.entries(expected)) {
        if (value instanceof RegExp) assert.match(e[key], value, key);
        else assert.deepEqual(e[key], value, key);
    }
    return true;
});

test("each browser's failure texts map to one kind, in both runtime styles", async () => {
    const cases = [
        ["Specified native messaging host not found.", "notFound"],
        ["No such native application com.qapdun.qaplyxbe", "notFound"],
        ["Access to the specified native messaging host is forbidden.", "forbidden"],
        ["Native host has exited.", "exited"],
        ["An unexpected error occurred", "exited"],
        // Chromium's text for a host that ended at start as much as for a reply over 1 MiB.
        ["Error when communicating with the native messaging host.", "communication"],
        ["Native application tried to send a message of 1048577 bytes, which exceeds the limit of 1048576 bytes.", "tooLarge"],
        ["Attempt to postMessage on disconnected port", "browser"],
    ];
    for (const [text, kind] of cases) {
        const chrome = scriptedRuntime(() => ({ lastError: text }));
        await rejectsWith(qaplyxbe.init({}, { runtime: chrome }), { kind, browserMessage: text, code: undefined });
        // Firefox's runtime rejects its promise instead.
        const firefox = { sendNativeMessage: () => Promise.reject(new Error(text)), connectNative() {} };
        globalThis.browser = { runtime: firefox };
        try {
            await rejectsWith(qaplyxbe.init({}, { runtime: firefox }), { kind, browserMessage: text });
        } finally {
            delete globalThis.browser;
        }
    }
});

test("a host error carries a numeric code, its name, the host's message and detail", async () => {
    const cases = [
        [{ errorCode: 4400, errorMessage: "" }, { code: 4400, codeName: "BADPWD", errorMessage: "", detail: undefined,
                                                  message: "checkPassword: wrong password (4400 BADPWD)" }],
        [{ errorCode: 4000, errorMessage: "limit", errorDetail: "send \"limit\" as an integer >= 1" },
         { code: 4000, codeName: "INVALID_ARGUMENT", detail: "send \"limit\" as an integer >= 1",
           message: /^checkPassword: a parameter is missing.*\(4000 INVALID_ARGUMENT\): limit\. send "limit"/ }],
        [{ errorCode: "-1", errorMessage: "Failed to initialise library" }, { code: -1, codeName: undefined }],
        [{ errorCode: "11004", errorMessage: "Failed to initialise library" }, { code: 11004, message: /host error 11004/ }],
        [{ errorCode: 4449, errorMessage: "Reply of 2000000 bytes exceeds the limit of 1048576 bytes", errorDetail: "page" },
         { code: ErrorCode.REPLY_TOO_LARGE, codeName: "REPLY_TOO_LARGE", detail: "page" }],
    ];
    for (const [reply, expected] of cases) {
        const session = new Session({ runtime: scriptedRuntime(() => reply) });
        await rejectsWith(session.checkPassword({ password: "x" }), { kind: "host", operation: "checkPassword", ...expected });
        await rejectsWith(sendRequest("checkPassword", {}, { runtime: scriptedRuntime(() => reply) }), { kind: "host", ...expected });
    }
});

test("the table of codes is the one docs/operations.md shows, and the module's README names", () => {
    const read = (path) => readFileSync(new URL(path, import.meta.url), "utf8");
    const docs = read("../../docs/operations.md");
    const section = docs.slice(docs.indexOf("\n## Error codes"));
    const rows = [...section.matchAll(/^\| (\d{4}) \| (.+?) \| .* \|$/gm)].map(([, code, meaning]) => [Number(code), meaning]);
    assert.ok(rows.length > 0, "no table found in the Error codes section");
    assert.deepEqual(ERROR_CODES.map((r) => [r.code, r.meaning]), rows);
    const named = [...read("../../clients/js/README.md").matchAll(/^\| (\d{4}) \| `(\w+)` \| (.+) \|$/gm)]
        .map(([, code, name, meaning]) => ({ code: Number(code), name, meaning }));
    assert.deepEqual(named, ERROR_CODES.map((r) => ({ ...r })));
    for (const row of ERROR_CODES) {
        assert.equal(ErrorCode[row.name], row.code);
        assert.equal(errorCodeInfo(row.code), row);
    }
});

test("bad arguments fail as QaplyxbeError invalid, before anything is sent", async () => {
    const circular = {};
    circular.self = circular;
    const cases = [
        ["params not an object", (rt) => qaplyxbe.getCredentialCount("ks.xml", { runtime: rt })],
        ["parameters with a cycle", (rt) => sendRequest("init", circular, { runtime: rt })],
        ["a negative timeout", (rt) => qaplyxbe.init({}, { runtime: rt, timeout: -1 })],
        ["a timeout that is no number", (rt) => qaplyxbe.init({}, { runtime: rt, timeout: "5s" })],
        ["a signal that is no AbortSignal", (rt) => qaplyxbe.init({}, { runtime: rt, signal: {} })],
        ["doNotInsertHeaders as a string", (rt) => qaplyxbe.signData({ data: "d", alias: "a", password: "p",
                                                                       doNotInsertHeaders: "false" }, { runtime: rt })],
        ["a negative offset", (rt) => qaplyxbe.getCredentials({ offset: -1 }, { runtime: rt })],
        ["a limit of 0", (rt) => qaplyxbe.getCredentials({ limit: 0 }, { runtime: rt })],
        ["a filter that is a string", (rt) => qaplyxbe.getCredentials({ filter: "D" }, { runtime: rt })],
        ["an unknown operation", (rt) => sendRequest("deleteEverything", {}, { runtime: rt })],
        ["half of the pair", (rt) => sendRequest("insertCredential", {}, { runtime: rt })],
        ["a non-ASCII text", (rt) => qaplyxbe.getCredentials({ filter: [["legalName", "ok"], ["name1", "Zo\u00eb"]] }, { runtime: rt })],
        ["an issue step that is no function", (rt) => new Session({ runtime: rt }).requestCredential({}, "issue")],
        ["exportFiles as a string", (rt) => new Session({ runtime: rt }).requestCredential({ exportFiles: "yes" }, async () => ({}))],
    ];
    for (const [what, call] of cases) {
        const runtime = scriptedRuntime();
        await rejectsWith(Promise.resolve().then(() => call(runtime)), { kind: "invalid" }).catch((e) => {
            throw new Error(`${what}: ${e.message}`);
        });
        assert.deepEqual([runtime.sent, runtime.ports.flatMap((p) => p.posted)], [[], []], what);
    }
    await rejectsWith(qaplyxbe.getCredentials({ filter: [["name1", "Zo\u00eb"]] }, { runtime: scriptedRuntime() }),
                      { message: /params\.filter\.filter\[0\]\[1\] has the character U\+00EB at position 2/ });
});

test("a call without a reply fails with kind timeout once its time is up", async () => {
    const started = Date.now();
    await rejectsWith(qaplyxbe.getCredentialCount({}, { runtime: scriptedRuntime(never), timeout: 50 }),
                      { kind: "timeout", operation: "getCredentialCount", message: /no reply within 50 ms/ });
    assert.ok(Date.now() - started >= 45, "timed out early");
    await rejectsWith(new Session({ runtime: scriptedRuntime(never), timeout: 50 }).chooseFile(), { kind: "timeout" });
});

test("a session whose reply was dropped times out, ends, and never hands a later reply to it", async () => {
    // Chromium drops a reply that is not valid JSON and keeps the port open: the second request's
    // reply would be taken for the first's if both were out.
    let n = 0;
    const runtime = scriptedRuntime(() => (++n === 1 ? undefined : { count: "7" }));
    const session = new Session({ runtime, timeout: 50 });
    const first = session.getCredentialCount();
    const second = session.getCredentialCount({}, { timeout: 0 });
    await rejectsWith(first, { kind: "timeout" });
    await rejectsWith(second, { kind: "disconnected", cause: (await first.catch((e) => e)) });
    const [port] = runtime.ports;
    assert.equal(port.posted.length, 1, "a second request was out while the first had no reply");
    assert.ok(port.disconnected, "the session kept its port after a timeout");
    assert.equal((await session.closed).kind, "disconnected");
    await rejectsWith(session.chooseFile(), { kind: "disconnected" });
});

test("an abort fails its call at once; the session goes on and drops the aborted call's reply", async () => {
    // The host leaves the count unanswered until the test delivers its reply.
    const runtime = scriptedRuntime((r) => (r.operation.name === "chooseFile" ? { result: "/k/keystore-new.xml" } : undefined));
    const session = new Session({ runtime });
    const before = new AbortController();
    before.abort(new Error("changed my mind"));
    await rejectsWith(session.checkPassword({ password: "p" }, { signal: before.signal }),
                      { kind: "aborted", cause: before.signal.reason });

    const controller = new AbortController();
    const counting = session.getCredentialCount({}, { signal: controller.signal });
    const choosing = session.chooseFile();
    controller.abort();
    await rejectsWith(counting, { kind: "aborted" });
    // Its late reply belongs to the aborted count, not to chooseFile, which is posted only then.
    runtime.ports[0].deliver({ count: "3" });
    assert.equal((await choosing).path, "/k/keystore-new.xml");
    assert.deepEqual(runtime.ports[0].posted.map((r) => r.operation.name), ["getCredentialCount", "chooseFile"]);

    // The session's own signal ends it.
    const whole = new AbortController();
    const stalled = new Session({ runtime: scriptedRuntime(never), signal: whole.signal });
    const waiting = [stalled.chooseFile(), stalled.getCredentialCount()];
    whole.abort();
    for (const call of waiting) await rejectsWith(call, { kind: "aborted" });
    assert.equal((await stalled.closed).kind, "aborted");
});

test("a port the browser closes fails the waiting and every later request at once with its reason", async () => {
    for (const [drop, kind] of [[{ lastError: "Native host has exited." }, "exited"],
                                [{ error: "An unexpected error occurred" }, "exited"],
                                [{}, "disconnected"]]) {
        const runtime = scriptedRuntime(never);
        const session = new Session({ runtime, timeout: 0 });
        const waiting = [session.getCredentialCount(), session.chooseFile()];
        runtime.ports[0].drop(drop);
        for (const call of waiting) await rejectsWith(call, { kind });
        await rejectsWith(session.chooseFile(), { kind });
        assert.equal((await session.closed).kind, kind);
        assert.equal(runtime.ports[0].posted.length, 1, "a request was posted on a closed port");
    }
});

test("getCredentials fetches every page of a paging host, halving a page too large to reply", async () => {
    const cases = [
        ["one page", 3, Infinity, [{ offset: 0, limit: 1000 }]],
        ["pages of at most 400", 900, 400,
         [{ offset: 0, limit: 1000 }, { offset: 0, limit: 500 }, { offset: 0, limit: 250 }, { offset: 250, limit: 250 },
          { offset: 500, limit: 250 }, { offset: 750, limit: 250 }]],
        ["nothing matches", 0, Infinity, [{ offset: 0, limit: 1000 }]],
    ];
    for (const [what, count, fits, pages] of cases) {
        const runtime = scriptedRuntime(pagingHost(count, fits));
        const { credentials, total } = await new Session({ runtime }).getCredentials({ filter: { credentialType: "D" } });
        assert.deepEqual([credentials, total], [pagingHost(count)({ params: {} }).credentials, count], what);
        assert.deepEqual(runtime.ports[0].posted.map(({ params: { offset, limit } }) => ({ offset, limit })), pages, what);
        assert.ok(runtime.ports[0].posted.every((r) => r.params.filter.filter[0][0] === "credentialType"), what);
    }
    // A host that does not page ignores offset and limit and sends everything, without total.
    const all = { credentials: [{ alias: "a" }, { alias: "b" }] };
    const old = scriptedRuntime(() => all);
    assert.deepEqual(await qaplyxbe.getCredentials({}, { runtime: old }), all);
    assert.equal(old.sent.length, 1);
    // A page the caller names is the one page sent.
    const one = scriptedRuntime(pagingHost(50));
    const page = await qaplyxbe.getCredentials({ offset: 10, limit: 5 }, { runtime: one });
    assert.deepEqual([page.credentials.length, page.total, one.sent.length], [5, 50, 1]);
    // A page too large even at one credential is the host's error.
    await rejectsWith(new Session({ runtime: scriptedRuntime(pagingHost(2, 0)) }).getCredentials(),
                      { kind: "host", code: 4449 });
});

test("results keep the wire's members and add readable ones", async () => {
    const host = (r) => ({
        getCredentialCount: { count: "12" },
        signData: { result: "MIAG" },
        createRequest: { requestId: "rid-1", p10base64: "UDEw", Crypto_Request: "/k/request.req" },
        insertCredential: { Crypto_Alias: "KRND:1_d", Crypto_P12: "/k/KRND_1_d.p12", Crypto_P7: "/k/KRND_1_d.p7b" },
        init: { version: "3.1.2" },
    })[r.operation.name] ?? {};
    const runtime = scriptedRuntime(host);
    const session = new Session({ runtime });
    const count = await session.getCredentialCount();
    assert.deepEqual([count.number, JSON.stringify(count)], [12, '{"count":"12"}']);
    assert.equal((await session.signData({ data: "d", alias: "a", password: "p", doNotInsertHeaders: true })).signature, "MIAG");
    await session.signData({ data: "d", alias: "a", password: "p", doNotInsertHeaders: false });
    const signs = runtime.ports[0].posted.filter((r) => r.operation.name === "signData");
    assert.deepEqual(signs.map((r) => r.params.doNotInsertHeaders), ["1", undefined]);
    assert.deepEqual([(await session.init()).alreadyStarted, (await session.load()).alreadyStarted], [false, true]);
    let requestFile;
    const inserted = await session.requestCredential({ name1: "d", cuv: "1", password: "p", exportFiles: true },
                                                      async (created) => {
                                                          requestFile = created.requestFile;
                                                          return { p7cbase64: "UDdj", legalName: "L", sha1FingerPrint: "AB" };
                                                      });
    assert.equal(requestFile, "/k/request.req");
    assert.deepEqual({ alias: inserted.alias, p12Path: inserted.p12Path, p7Path: inserted.p7Path },
                     { alias: "KRND:1_d", p12Path: "/k/KRND_1_d.p12", p7Path: "/k/KRND_1_d.p7b" });
    assert.deepEqual(Object.keys(inserted), ["Crypto_Alias", "Crypto_P12", "Crypto_P7"]);
});

test("requestCredential sends the pair with nothing between, and refuses other requests meanwhile", async () => {
    const host = (r) => ({
        createRequest: { requestId: "rid-1", p10base64: "UDEw", Crypto_Request: "/k/request.req" },
        insertCredential: { Crypto_Alias: "KRND:1_d" },
    })[r.operation.name] ?? { count: "1" };
    for (const exportFiles of [false, true]) {
        const runtime = scriptedRuntime(host);
        const session = new Session({ runtime });
        const inserted = await session.requestCredential(
            { keystoreFilePath: "/k/ks.xml", name1: "d", cuv: "1", password: "Pw-123456789", exportFiles },
            async (created) => {
                assert.equal(created.requestId, "rid-1");
                await rejectsWith(session.getCredentials({ filter: { alias: "KRND:1_d" } }), { kind: "busy" });
                await rejectsWith(session.requestCredential({}, async () => ({})), { kind: "busy" });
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

test("a failed step ends the pair without an insert, as a QaplyxbeError", async () => {
    const serviceDown = new Error("service down");
    const steps = [
        [{ errorCode: 4401, errorMessage: "" }, async () => assert.fail("issued after a failed request"), { kind: "host", code: 4401 }],
        [{ requestId: "r", p10base64: "P" }, async () => { throw serviceDown; }, { kind: "issue", cause: serviceDown }],
        [{ requestId: "r", p10base64: "P" }, async () => ({ p7cbase64: "x", legalName: "Caf\u00e9", sha1FingerPrint: "0" }),
         { kind: "invalid" }],
    ];
    for (const [createReply, issue, expected] of steps) {
        const runtime = scriptedRuntime((r) => (r.operation.name === "createRequest" ? createReply : {}));
        const session = new Session({ runtime });
        await rejectsWith(session.requestCredential({ name1: "d", cuv: "1", password: "p" }, issue), expected);
        assert.deepEqual(runtime.ports[0].posted.map((r) => r.operation.name), ["createRequest"]);
    }
});
