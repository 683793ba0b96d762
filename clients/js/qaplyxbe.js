// The extension side of talking to the qaplyxbe native-messaging host: one function per operation
// for single requests, a Session over one connectNative port for work that needs one host process,
// and one error class for everything that can go wrong. Runs in an extension's background (service
// worker, event page or background page) of a Chromium-family browser or Firefox; no dependencies.

export const HOST_NAME = "com.qapdun.qaplyxbe";

// The host answers a request of 20,000 characters or more with a size error, so 19,999 is the
// longest that it will read.
export const MAX_REQUEST_LENGTH = 19999;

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

export class QaplyxbeError extends Error {
    constructor(kind, message, details = {}) {
        super(message);
        this.name = "QaplyxbeError";
        this.kind = kind;
        this.operation = details.operation;
        this.errorCode = details.errorCode;
        this.errorMessage = details.errorMessage;
        this.browserMessage = details.browserMessage;
    }
}

// The browsers' own failure texts. Chromium's come from runtime.lastError, Firefox's from the
// rejected promise or port.error; Firefox says "No such native application" also when the manifest
// does not allow the add-on, so as not to tell whether the host is installed.
const BROWSER_FAILURES = [
    [/^Specified native messaging host not found\.$|^No such native application /, "notFound"],
    [/^Access to the specified native messaging host is forbidden\.$/, "forbidden"],
    [/^Native host has exited\.$|^An unexpected error occurred$/, "exited"],
    // Chromium gives no size in its text; the only reply it cannot read from this host is one over
    // its 1 MiB limit.
    [/^Error when communicating with the native messaging host\.$|which exceeds the limit of/, "tooLarge"],
];

export function browserFailure(browserMessage, operation) {
    const text = String(browserMessage ?? "");
    const kind = BROWSER_FAILURES.find(([pattern]) => pattern.test(text))?.[1] ?? "browser";
    return new QaplyxbeError(kind, `${operation}: ${text || "the browser reported no reason"}`, {
        operation,
        browserMessage: text,
    });
}

// A reply with an errorCode becomes a QaplyxbeError carrying the host's code and message exactly as
// sent (the code is a string for start-up failures); any other reply is the operation's result.
export function resultOf(reply, operation) {
    if (reply !== null && typeof reply === "object" && "errorCode" in reply) {
        throw new QaplyxbeError("host", `${operation}: host error ${reply.errorCode}: ${reply.errorMessage}`, {
            operation,
            errorCode: reply.errorCode,
            errorMessage: reply.errorMessage,
        });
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
export function checkedRequest(operation, params) {
    if (!Object.hasOwn(OPERATION_IDS, operation)) {
        throw new QaplyxbeError("invalid", `${operation}: no such operation`, { operation });
    }
    const refused = firstRefusedCharacter(params, "params");
    if (refused) {
        const code = refused.char.toString(16).toUpperCase().padStart(4, "0");
        throw new QaplyxbeError(
            "invalid",
            `${operation}: ${refused.path} has the character U+${code} at position ${refused.at}; ` +
                "the host accepts only ASCII text",
            { operation });
    }
    const request = { operation: { name: operation, id: String(OPERATION_IDS[operation]) }, params };
    const length = JSON.stringify(request).length;
    if (length > MAX_REQUEST_LENGTH) {
        throw new QaplyxbeError(
            "invalid",
            `${operation}: the request is ${length} characters long; the host reads at most ${MAX_REQUEST_LENGTH}`,
            { operation });
    }
    return request;
}

// "createRequest" and "insertCredential" must reach one host process one directly after the
// other; sent alone, each is lost or refused, so they go only through Session.requestCredential.
function refusePairHalf(operation) {
    if (operation === "createRequest" || operation === "insertCredential") {
        throw new QaplyxbeError(
            "invalid", `${operation}: use Session.requestCredential, which keeps the pair on one port`, { operation });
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

// Sends one request through sendNativeMessage: the browser starts a host process for it alone.
export async function sendRequest(operation, params = {}, options = {}) {
    refusePairHalf(operation);
    const request = checkedRequest(operation, params);
    const runtime = options.runtime ?? defaultRuntime();
    const hostName = options.hostName ?? HOST_NAME;
    let reply;
    if (usesPromises(runtime)) {
        try {
            reply = await runtime.sendNativeMessage(hostName, request);
        } catch (e) {
            throw browserFailure(e?.message ?? e, operation);
        }
    } else {
        reply = await new Promise((resolve, reject) => {
            runtime.sendNativeMessage(hostName, request, (answer) => {
                const failure = runtime.lastError;
                if (failure) reject(browserFailure(failure.message, operation));
                else resolve(answer);
            });
        });
    }
    return resultOf(reply, operation);
}

// Parameters a caller passes as undefined are left out, as if not given.
function given(params) {
    return Object.fromEntries(Object.entries(params ?? {}).filter(([, v]) => v !== undefined));
}

// getCredentials takes its filter as pairs or as an object; the host wants {"filter": pairs}.
function filterParams(options = {}) {
    const { filter, ...rest } = options;
    if (filter === undefined) return given(rest);
    const pairs = Array.isArray(filter) ? filter : Object.entries(filter);
    return given({ ...rest, filter: { filter: pairs } });
}

export const init = (params = {}, options) => sendRequest("init", given(params), options);
export const chooseFile = (options) => sendRequest("chooseFile", {}, options);
export const getCredentialCount = (params = {}, options) => sendRequest("getCredentialCount", given(params), options);
export const getCredentials = (params = {}, options) => sendRequest("getCredentials", filterParams(params), options);
export const checkPassword = (params, options) => sendRequest("checkPassword", given(params), options);
export const signData = (params, options) => sendRequest("signData", given(params), options);

// One connectNative port, so one host process for every request made through it. Requests are
// answered in the order they were sent.
export class Session {
    constructor(options = {}) {
        this.runtime = options.runtime ?? defaultRuntime();
        this.hostName = options.hostName ?? HOST_NAME;
        this.pending = [];
        this.closedError = null; // makes the error every later request gets
        this.pairInProgress = false;
        try {
            this.port = this.runtime.connectNative(this.hostName);
        } catch (e) {
            throw browserFailure(e?.message ?? e, "connectNative");
        }
        this.port.onMessage.addListener((reply) => this.pending.shift()?.resolve(reply));
        this.port.onDisconnect.addListener((port) => {
            // Firefox reports the reason on the port, Chromium in lastError, which must be read
            // here or the browser logs it as unchecked.
            const reason = port?.error?.message ?? this.runtime.lastError?.message;
            this.fail(reason ? (op) => browserFailure(reason, op) : (op) => disconnected(op));
        });
    }

    fail(errorFor) {
        this.closedError ??= errorFor;
        for (const waiter of this.pending.splice(0)) waiter.reject(this.closedError(waiter.operation));
    }

    async send(operation, params) {
        const request = checkedRequest(operation, params);
        if (this.closedError) throw this.closedError(operation);
        const reply = await new Promise((resolve, reject) => {
            this.pending.push({ resolve, reject, operation });
            try {
                this.port.postMessage(request);
            } catch (e) {
                this.pending.pop();
                reject(browserFailure(e?.message ?? e, operation));
            }
        });
        return resultOf(reply, operation);
    }

    // Any operation by name but the two halves of the pair.
    async request(operation, params = {}) {
        refusePairHalf(operation);
        if (this.pairInProgress) {
            throw new QaplyxbeError(
                "busy", `${operation}: a requestCredential is in progress on this session; a request now would break its pair`,
                { operation });
        }
        return this.send(operation, params);
    }

    init(params = {}) { return this.request("init", given(params)); }
    load(params = {}) { return this.request("load", given(params)); }
    destroy() { return this.request("destroy", {}); }
    chooseFile() { return this.request("chooseFile", {}); }
    getCredentialCount(params = {}) { return this.request("getCredentialCount", given(params)); }
    getCredentials(params = {}) { return this.request("getCredentials", filterParams(params)); }
    checkPassword(params) { return this.request("checkPassword", given(params)); }
    signData(params) { return this.request("signData", given(params)); }

    // A new device credential: "createRequest", then the caller's `issue` step with its reply (the
    // PKCS#10 request goes to the issuing service there), then "insertCredential" with what `issue`
    // returned, on this port with nothing between them. Other requests on this session are refused
    // until it ends. With `exportFiles`, the insert also exports the credential with `password`.
    async requestCredential(params, issue) {
        if (this.pairInProgress) {
            throw new QaplyxbeError("busy", "requestCredential: another one is in progress on this session",
                                    { operation: "createRequest" });
        }
        const { keystoreFilePath, name1, cuv, password, exportFiles = false } = params;
        this.pairInProgress = true;
        try {
            const created = await this.send("createRequest", given({ keystoreFilePath, name1, cuv, password }));
            const issued = await issue(created);
            const { p7cbase64, legalName, sha1FingerPrint, p8, salt } = issued ?? {};
            return await this.send("insertCredential", given({
                keystoreFilePath,
                requestId: created.requestId,
                p7cbase64,
                p8,
                salt,
                legalName,
                sha1FingerPrint,
                password: exportFiles ? password : undefined,
            }));
        } finally {
            this.pairInProgress = false;
        }
    }

    // Closes the port; the host sees the end of its input and exits. Requests still waiting fail.
    close() {
        if (!this.closedError) {
            this.port.disconnect();
            this.fail(disconnected);
        }
    }
}

function disconnected(operation) {
    return new QaplyxbeError("disconnected", `${operation}: the session is closed`, { operation });
}

export function openSession(options) {
    return new Session(options);
}
