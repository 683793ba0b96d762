// The extension side of talking to the qaplyxbe native-messaging host: one function per operation
// for single requests, a Session over one connectNative port for work that needs one host process,
// the table of the host's error codes, and one error class for everything that can go wrong. Runs
// in an extension's background (service worker, event page or background page) of a
// Chromium-family browser or Firefox; no dependencies.

export const HOST_NAME = "com.qapdun.qaplyxbe";

// The host answers a request of 20,000 characters or more with a size error, so 19,999 is the
// longest that it will read.
export const MAX_REQUEST_LENGTH = 19999;

// Long enough for the slowest healthy operation (a key pair made, or a keystore change that waits
// up to 10 s for another process's lock), short enough that a stalled host is noticed.
export const DEFAULT_TIMEOUT_MS = 30000;

// Credentials asked for per getCredentials page: a few hundred kilobytes of summaries, well under
// the browsers' 1 MiB reply limit unless the texts are unusually long (then the page is halved).
const PAGE_LIMIT = 1000;

const OPERATION_IDS = {
    init: 0,
    destroy: 1,
    getCredentialCount: 5,
    checkPassword: 6,
    createRequest: 7,
    insertCredential: 8,
    getCredentials: 9,
    signData: 10,
    chooseFile: 15,
    load: 21,
};

// The codes the host replies with, the names it gives them and what each means; the same table as
// the host's documentation of its error codes.
export const ERROR_CODES = Object.freeze([
    [4000, "INVALID_ARGUMENT", "a parameter is missing, not a string, empty or too long"],
    [4015, "OPERATION_FAILED", "the operation failed"],
    [4400, "BADPWD", "wrong password"],
    [4401, "PWDPOLICY", "an empty keystore and a password that fails the password rules"],
    [4402, "LOAD", "the keystore file cannot be loaded"],
    [4403, "SAVE", "the keystore cannot be saved"],
    [4404, "ALIAS_NOT_FOUND", "no credential with that alias"],
    [4425, "INVALID_P10_RESPONSE", "\"insertCredential\": the chain's first certificate is not for the key made " +
                                   "with the request (a certificate for another key, or the chain in another " +
                                   "order), and the response carried no key of its own"],
    [4446, "MALFORMED_REQUEST", "the request is not a usable request"],
    [4447, "INVALID_PATH", "a path is refused"],
    [4448, "UNSUPPORTED_OPERATION", "an operation number without an operation (2 to 4, 11 to 14, 16 to 20, 22 to 25)"],
    [4449, "REPLY_TOO_LARGE", "a reply would be larger than the browsers accept (1,048,576 bytes)"],
].map(([code, name, meaning]) => Object.freeze({ code, name, meaning })));

const CODE_ROWS = new Map(ERROR_CODES.map((row) => [row.code, row]));

// The codes by name, for comparisons: `e.code === ErrorCode.BADPWD`.
export const ErrorCode = Object.freeze(Object.fromEntries(ERROR_CODES.map(({ code, name }) => [name, code])));

// The table's row of a code, or undefined for a code it does not hold.
export function errorCodeInfo(code) {
    return CODE_ROWS.get(code);
}

export class QaplyxbeError extends Error {
    constructor(kind, message, details = {}) {
        super(message, details.cause === undefined ? undefined : { cause: details.cause });
        this.name = "QaplyxbeError";
        this.kind = kind;
        this.operation = details.operation;
        this.code = details.code;
        this.codeName = CODE_ROWS.get(details.code)?.name;
        this.detail = details.detail;
        this.errorMessage = details.errorMessage;
        this.browserMessage = details.browserMessage;
    }

    // The name the code had before it was `code`.
    get errorCode() {
        return this.code;
    }
}

function invalid(operation, text, cause) {
    return new QaplyxbeError("invalid", `${operation}: ${text}`, { operation, cause });
}

// The browsers' own failure texts. Chromium's come from runtime.lastError, Firefox's from the
// rejected promise or port.error; Firefox says "No such native application" also when the manifest
// does not allow the add-on, so as not to tell whether the host is installed.
const BROWSER_FAILURES = [
    [/^Specified native messaging host not found\.$|^No such native application /, "notFound"],
    [/^Access to the specified native messaging host is forbidden\.$/, "forbidden"],
    [/^Native host has exited\.$|^An unexpected error occurred$/, "exited"],
    // Chromium's text names no cause: it is the same for a reply over its 1 MiB limit, for a host
    // that ended while it started and for output that is not a frame.
    [/^Error when communicating with the native messaging host\.$/, "communication"],
    [/which exceeds the limit of/, "tooLarge"],
];

function browserFailure(browserMessage, operation, cause) {
    const text = String(browserMessage ?? "");
    const kind = BROWSER_FAILURES.find(([pattern]) => pattern.test(text))?.[1] ?? "browser";
    return new QaplyxbeError(kind, `${operation}: ${text || "the browser reported no reason"}`, {
        operation,
        browserMessage: text,
        cause,
    });
}

// The start-up failure reply sends its code as a JSON string; every code leaves here as a number.
function codeNumber(raw) {
    if (typeof raw === "number") return raw;
    const text = String(raw).trim();
    return /^-?\d+$/.test(text) ? Number(text) : undefined;
}

function hostError(reply, operation) {
    const code = codeNumber(reply.errorCode);
    const errorMessage = typeof reply.errorMessage === "string" ? reply.errorMessage : "";
    const detail = typeof reply.errorDetail === "string" && reply.errorDetail ? reply.errorDetail : undefined;
    const row = CODE_ROWS.get(code);
    const what = row ? `${row.meaning} (${code} ${row.name})` : `host error ${code ?? JSON.stringify(reply.errorCode)}`;
    const message = `${operation}: ${what}${errorMessage ? `: ${errorMessage}` : ""}${detail ? `. ${detail}` : ""}`;
    return new QaplyxbeError("host", message, { operation, code, errorMessage, detail });
}

// A reply with an errorCode becomes a QaplyxbeError; any other object is the operation's result.
function resultOf(reply, operation) {
    if (reply === null || typeof reply !== "object" || Array.isArray(reply)) {
        throw new QaplyxbeError("protocol", `${operation}: the reply is not a JSON object: ${String(reply)}`,
                                { operation });
    }
    if ("errorCode" in reply) throw hostError(reply, operation);
    return withAccessors(reply, operation);
}

// Readable members beside the wire's, not enumerable, so the reply still serialises as sent.
const ACCESSORS = {
    init: { alreadyStarted: (r) => !("version" in r) },
    load: { alreadyStarted: (r) => !("version" in r) },
    getCredentialCount: { number: (r) => Number(r.count) },
    chooseFile: { path: (r) => r.result },
    signData: { signature: (r) => r.result },
    createRequest: { requestFile: (r) => r.Crypto_Request },
    insertCredential: { alias: (r) => r.Crypto_Alias, p12Path: (r) => r.Crypto_P12, p7Path: (r) => r.Crypto_P7 },
};

function withAccessors(reply, operation) {
    for (const [name, get] of Object.entries(ACCESSORS[operation] ?? {})) {
        Object.defineProperty(reply, name, { get: () => get(reply), enumerable: false, configurable: true });
    }
    return reply;
}

// The path of the first text in `value` with a character the host refuses (non-ASCII, or DEL),
// with that character; null when there is none. Control characters below the blank pass: the
// browser writes them as JSON escapes, which are printable.
function firstRefusedCharacter(value, path) {
    if (typeof value === "string") {
        const at = value.search(/[^\x00-\x7e]/);
        return at < 0 ? null : { path, at, char: value.codePointAt(at) };
    }
    if (value !== null && typeof value === "object") {
        for (const [key, inner] of Object.entries(value)) {
            const found = firstRefusedCharacter(key, `${path} (a member name)`) ??
                          firstRefusedCharacter(inner, Array.isArray(value) ? `${path}[${key}]` : `${path}.${key}`);
            if (found) return found;
        }
    }
    return null;
}

// The request exactly as the browser will write it, checked against what the host accepts.
function checkedRequest(operation, params) {
    if (!Object.hasOwn(OPERATION_IDS, operation)) throw invalid(operation, "no such operation");
    const request = { operation: { name: operation, id: String(OPERATION_IDS[operation]) }, params };
    let text;
    try {
        text = JSON.stringify(request);
    } catch (e) {
        throw invalid(operation, `the parameters cannot be written as JSON: ${e.message}`, e);
    }
    const refused = firstRefusedCharacter(params, "params");
    if (refused) {
        const code = refused.char.toString(16).toUpperCase().padStart(4, "0");
        throw invalid(operation, `${refused.path} has the character U+${code} at position ${refused.at}; ` +
                                 "the host accepts only ASCII text");
    }
    if (text.length > MAX_REQUEST_LENGTH) {
        throw invalid(operation, `the request is ${text.length} characters long; the host reads at most ${MAX_REQUEST_LENGTH}`);
    }
    return request;
}

// "createRequest" and "insertCredential" must reach one host process one directly after the
// other; sent alone, each is lost or refused, so they go only through Session.requestCredential.
function refusePairHalf(operation) {
    if (operation === "createRequest" || operation === "insertCredential") {
        throw invalid(operation, "use Session.requestCredential, which keeps the pair on one port");
    }
}

// Firefox's `browser.runtime` answers with promises; `chrome.runtime` takes callbacks everywhere.
function defaultRuntime() {
    const runtime = globalThis.browser?.runtime ?? globalThis.chrome?.runtime;
    if (!runtime?.connectNative) {
        throw new QaplyxbeError("browser", "no runtime with native messaging: the extension needs the \"nativeMessaging\" permission");
    }
    return runtime;
}

function usesPromises(runtime) {
    return runtime === globalThis.browser?.runtime;
}

function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The timeout in ms (null for none: 0 or Infinity) and the signal of one call.
function callOptions(operation, options, defaultTimeout = DEFAULT_TIMEOUT_MS) {
    if (options !== undefined && !isPlainObject(options)) throw invalid(operation, "options must be an object");
    const { timeout = defaultTimeout, signal } = options ?? {};
    if (typeof timeout !== "number" || !(timeout >= 0)) {
        throw invalid(operation, `timeout must be a number of milliseconds >= 0 (0 for none), not ${String(timeout)}`);
    }
    if (signal !== undefined && typeof signal?.addEventListener !== "function") {
        throw invalid(operation, "signal must be an AbortSignal");
    }
    return { timeout: timeout === 0 || timeout === Infinity ? null : timeout, signal };
}

function timedOut(operation, ms) {
    return new QaplyxbeError("timeout", `${operation}: no reply within ${ms} ms`, { operation });
}

function aborted(operation, reason) {
    return new QaplyxbeError("aborted", `${operation}: aborted`, { operation, cause: reason });
}

// Calls `fail` with the call's timeout or abort error, whichever comes first; returns the function
// that stops watching.
function watch(operation, { timeout, signal }, fail) {
    let timer = null;
    const stop = () => {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        signal?.removeEventListener("abort", onAbort);
    };
    const onAbort = () => {
        stop();
        fail(aborted(operation, signal.reason));
    };
    if (timeout !== null) {
        timer = setTimeout(() => {
            stop();
            fail(timedOut(operation, timeout));
        }, timeout);
    }
    signal?.addEventListener("abort", onAbort, { once: true });
    return stop;
}

function sendNative(runtime, hostName, request, operation, resolve, reject) {
    try {
        if (usesPromises(runtime)) {
            runtime.sendNativeMessage(hostName, request)
                .then(resolve, (e) => reject(browserFailure(e?.message ?? e, operation, e)));
        } else {
            runtime.sendNativeMessage(hostName, request, (answer) => {
                // Read even after a timeout, or the browser logs the failure as unchecked.
                const failure = runtime.lastError;
                if (failure) reject(browserFailure(failure.message, operation));
                else resolve(answer);
            });
        }
    } catch (e) {
        reject(browserFailure(e?.message ?? e, operation, e));
    }
}

// Sends one request through sendNativeMessage: the browser starts a host process for it alone. On
// a timeout or abort the browser keeps that process until it answers; the answer is dropped.
export async function sendRequest(operation, params = {}, options = {}) {
    refusePairHalf(operation);
    const call = callOptions(operation, options);
    const request = checkedRequest(operation, params);
    const runtime = options.runtime ?? defaultRuntime();
    const hostName = options.hostName ?? HOST_NAME;
    if (call.signal?.aborted) throw aborted(operation, call.signal.reason);
    const reply = await new Promise((resolve, reject) => {
        const stop = watch(operation, call, reject);
        const settle = (f) => (value) => {
            stop();
            f(value);
        };
        sendNative(runtime, hostName, request, operation, settle(resolve), settle(reject));
    });
    return resultOf(reply, operation);
}

// Parameters a caller passes as undefined are left out, as if not given.
function given(operation, params) {
    if (params !== undefined && !isPlainObject(params)) throw invalid(operation, "the parameters must be an object");
    return Object.fromEntries(Object.entries(params ?? {}).filter(([, v]) => v !== undefined));
}

function signParams(params) {
    const { doNotInsertHeaders, ...rest } = given("signData", params);
    if (doNotInsertHeaders !== undefined && typeof doNotInsertHeaders !== "boolean") {
        throw invalid("signData", "doNotInsertHeaders must be true or false");
    }
    return doNotInsertHeaders ? { ...rest, doNotInsertHeaders: "1" } : rest;
}

function checkPageNumber(name, value, least) {
    if (value !== undefined && !(Number.isSafeInteger(value) && value >= least)) {
        throw invalid("getCredentials", `${name} must be an integer >= ${least}`);
    }
}

// getCredentials takes its filter as pairs or as an object; the host wants {"filter": pairs}.
function listParams(params) {
    const { filter, offset, limit, ...rest } = given("getCredentials", params);
    checkPageNumber("offset", offset, 0);
    checkPageNumber("limit", limit, 1);
    const wire = { ...rest, offset, limit };
    if (filter !== undefined) {
        if (filter === null || typeof filter !== "object") {
            throw invalid("getCredentials", "filter must be an array of [key, value] pairs or an object");
        }
        wire.filter = { filter: Array.isArray(filter) ? filter : Object.entries(filter) };
    }
    return given("getCredentials", wire);
}

// The whole listing: a caller who names a page gets that page; otherwise the pages are fetched one
// after another until the host's "total" is reached. A host that does not page ignores "offset"
// and "limit" and sends every credential at once, without "total". `send(params, timeout)` makes
// one request; the call's timeout covers all of its pages.
async function listCredentials(params, call, send) {
    const wire = listParams(params);
    if (wire.offset !== undefined || wire.limit !== undefined) return send(wire, call);
    const until = call.timeout === null ? null : Date.now() + call.timeout;
    const credentials = [];
    let limit = PAGE_LIMIT;
    for (;;) {
        const timeout = until === null ? null : Math.max(1, until - Date.now());
        let page;
        try {
            page = await send({ ...wire, offset: credentials.length, limit }, { ...call, timeout });
        } catch (e) {
            // A page too large for the browser: the same place again, in smaller pages.
            if (e.code === ErrorCode.REPLY_TOO_LARGE && limit > 1) {
                limit = Math.ceil(limit / 2);
                continue;
            }
            throw e;
        }
        if (typeof page.total !== "number") return page;
        if (!Array.isArray(page.credentials)) {
            throw new QaplyxbeError("protocol", "getCredentials: a page without \"credentials\"", { operation: "getCredentials" });
        }
        credentials.push(...page.credentials);
        if (page.credentials.length === 0 || credentials.length >= page.total) {
            return { credentials, total: page.total };
        }
    }
}

export const init = (params, options) => sendRequest("init", given("init", params), options);
export const chooseFile = (options) => sendRequest("chooseFile", {}, options);
export const getCredentialCount = (params, options) =>
    sendRequest("getCredentialCount", given("getCredentialCount", params), options);
export const checkPassword = (params, options) => sendRequest("checkPassword", given("checkPassword", params), options);
export const signData = (params, options) => sendRequest("signData", signParams(params), options);
export async function getCredentials(params, options) {
    return listCredentials(params, callOptions("getCredentials", options), (wire, call) =>
        sendRequest("getCredentials", wire, { ...options, ...call, timeout: call.timeout ?? 0 }));
}

// One connectNative port, so one host process for every request made through it. Replies carry no
// request id, so the session posts one request at a time: a reply then always belongs to the one
// request that is out, and a reply the browser drops (Chromium drops one that is not valid JSON,
// and keeps the port open) shows as that request's timeout instead of shifting every later reply
// onto the wrong request. After such a timeout nothing the port brings can be trusted, so the
// session ends.
export class Session {
    #runtime;
    #port;
    #timeout;
    #queue = [];
    #out = null; // the request posted and not yet answered
    #endedBy = null; // makes the error every request gets once the session has ended
    #pairInProgress = false;
    #closedResolve;

    constructor(options = {}) {
        const call = callOptions("openSession", options);
        this.#timeout = call.timeout ?? 0;
        this.#runtime = options.runtime ?? defaultRuntime();
        // Resolves, never rejects, with the QaplyxbeError that ended the session.
        this.closed = new Promise((resolve) => {
            this.#closedResolve = resolve;
        });
        try {
            this.#port = this.#runtime.connectNative(options.hostName ?? HOST_NAME);
        } catch (e) {
            throw browserFailure(e?.message ?? e, "connectNative", e);
        }
        this.#port.onMessage.addListener((reply) => this.#answer(reply));
        this.#port.onDisconnect.addListener((port) => {
            // Firefox reports the reason on the port, Chromium in lastError, which must be read
            // here or the browser logs it as unchecked.
            const reason = port?.error?.message ?? this.#runtime.lastError?.message;
            this.#end(reason ? (op) => browserFailure(reason, op) : (op) => ended(op, "the host closed the session"));
        });
        if (call.signal?.aborted) this.#abortAll(call.signal);
        call.signal?.addEventListener("abort", () => this.#abortAll(call.signal), { once: true });
    }

    #abortAll(signal) {
        this.#close((op) => aborted(op, signal.reason));
    }

    #end(errorFor) {
        if (this.#endedBy) return;
        this.#endedBy = errorFor;
        const waiting = [this.#out, ...this.#queue.splice(0)].filter(Boolean);
        this.#out = null;
        for (const entry of waiting) {
            entry.stop();
            entry.reject(errorFor(entry.operation));
        }
        this.#closedResolve(errorFor("session"));
    }

    #close(errorFor) {
        if (this.#endedBy) return;
        this.#end(errorFor);
        try {
            this.#port.disconnect();
        } catch {
            // already closed by the browser
        }
    }

    #answer(reply) {
        const entry = this.#out;
        this.#out = null;
        // An aborted request's reply lands on its settled promise and is dropped there.
        entry?.stop();
        entry?.resolve(reply);
        this.#post();
    }

    #post() {
        if (this.#out || this.#endedBy || !this.#queue.length) return;
        const entry = this.#queue.shift();
        this.#out = entry;
        try {
            this.#port.postMessage(entry.request);
        } catch (e) {
            this.#close((op) => browserFailure(e?.message ?? e, op, e));
        }
    }

    // A timeout of the request that is out ends the session (see above); an abort leaves it, and
    // its reply is dropped when it comes. A request still queued just leaves the queue.
    #giveUp(entry, error) {
        entry.reject(error);
        if (entry !== this.#out) {
            this.#queue.splice(this.#queue.indexOf(entry), 1);
        } else if (error.kind === "timeout") {
            this.#close((op) => ended(op, `the session ended when ${entry.operation} got no reply`, error));
        }
    }

    async #send(operation, params, options) {
        const call = callOptions(operation, options, this.#timeout);
        const request = checkedRequest(operation, params);
        if (this.#endedBy) throw this.#endedBy(operation);
        if (call.signal?.aborted) throw aborted(operation, call.signal.reason);
        const reply = await new Promise((resolve, reject) => {
            const entry = { operation, request, resolve, reject };
            entry.stop = watch(operation, call, (error) => this.#giveUp(entry, error));
            this.#queue.push(entry);
            this.#post();
        });
        return resultOf(reply, operation);
    }

    // Any operation by name but the two halves of the pair.
    async request(operation, params = {}, options = undefined) {
        refusePairHalf(operation);
        if (this.#pairInProgress) {
            throw new QaplyxbeError(
                "busy", `${operation}: a requestCredential is in progress on this session; a request now would break its pair`,
                { operation });
        }
        return this.#send(operation, params, options);
    }

    init(params, options) { return this.request("init", given("init", params), options); }
    load(params, options) { return this.request("load", given("load", params), options); }
    destroy(options) { return this.request("destroy", {}, options); }
    chooseFile(options) { return this.request("chooseFile", {}, options); }
    getCredentialCount(params, options) {
        return this.request("getCredentialCount", given("getCredentialCount", params), options);
    }
    checkPassword(params, options) { return this.request("checkPassword", given("checkPassword", params), options); }
    signData(params, options) { return this.request("signData", signParams(params), options); }
    getCredentials(params, options) {
        return listCredentials(params, callOptions("getCredentials", options, this.#timeout),
                               (wire, call) => this.request("getCredentials", wire, { ...call, timeout: call.timeout ?? 0 }));
    }

    // A new device credential: "createRequest", then the caller's `issue` step with its reply and
    // {signal} (the PKCS#10 request goes to the issuing service there), then "insertCredential"
    // with what `issue` returned, on this port with nothing between them. Other requests on this
    // session are refused until it ends. The timeout applies to each of the two requests; `issue`
    // takes as long as it takes, unless the signal aborts it. With `exportFiles`, the insert also
    // exports the credential with `password`.
    async requestCredential(params, issue, options = undefined) {
        const operation = "requestCredential";
        if (!isPlainObject(params)) throw invalid(operation, "the parameters must be an object");
        if (typeof issue !== "function") throw invalid(operation, "issue must be a function");
        const { keystoreFilePath, name1, cuv, password, exportFiles = false } = params;
        if (typeof exportFiles !== "boolean") throw invalid(operation, "exportFiles must be true or false");
        const call = callOptions(operation, options, this.#timeout);
        if (this.#pairInProgress) {
            throw new QaplyxbeError("busy", `${operation}: another one is in progress on this session`, { operation });
        }
        this.#pairInProgress = true;
        try {
            const created = await this.#send("createRequest", given(operation, { keystoreFilePath, name1, cuv, password }),
                                             options);
            let issued;
            try {
                issued = await issue(created, { signal: call.signal });
            } catch (e) {
                throw new QaplyxbeError("issue", `${operation}: the issue step failed: ${e?.message ?? e}`,
                                        { operation, cause: e });
            }
            if (call.signal?.aborted) throw aborted(operation, call.signal.reason);
            const { p7cbase64, legalName, sha1FingerPrint, p8, salt } = issued ?? {};
            return await this.#send("insertCredential", given(operation, {
                keystoreFilePath,
                requestId: created.requestId,
                p7cbase64,
                p8,
                salt,
                legalName,
                sha1FingerPrint,
                password: exportFiles ? password : undefined,
            }), options);
        } finally {
            this.#pairInProgress = false;
        }
    }

    // Closes the port; the host sees the end of its input and exits. Requests still waiting fail.
    close() {
        this.#close((op) => ended(op, "the session is closed"));
    }
}

function ended(operation, why, cause) {
    return new QaplyxbeError("disconnected", `${operation}: ${why}`, { operation, cause });
}

export function openSession(options) {
    return new Session(options);
}
