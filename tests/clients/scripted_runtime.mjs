// A browser runtime for the client module's tests, whose host is a script: `answer(request)` gives
// the reply to each posted or sent request, or undefined for none (a stalled host, or a reply the
// browser dropped). Ports record what was posted and whether the module closed them; `drop` closes
// a port from the browser's side as Chromium (lastError) or Firefox (port.error) does.
export function scriptedRuntime(answer = () => ({})) {
    const runtime = { lastError: undefined, ports: [], sent: [] };
    runtime.connectNative = (hostName) => {
        const listeners = { message: [], disconnect: [] };
        const port = {
            hostName,
            posted: [],
            disconnected: false,
            onMessage: { addListener: (f) => listeners.message.push(f) },
            onDisconnect: { addListener: (f) => listeners.disconnect.push(f) },
            postMessage(request) {
                if (port.disconnected) throw new Error("Attempt to postMessage on disconnected port");
                port.posted.push(request);
                const reply = answer(request);
                if (reply !== undefined) queueMicrotask(() => listeners.message.forEach((f) => f(reply)));
            },
            // A reply the host sends late, for a request the script left unanswered.
            deliver(reply) {
                listeners.message.forEach((f) => f(reply));
            },
            disconnect() {
                port.disconnected = true;
            },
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
    // chrome.runtime's callback form; a reply of {lastError} fails the call with that text.
    runtime.sendNativeMessage = (hostName, request, callback) => {
        runtime.sent.push(request);
        const reply = answer(request);
        if (reply === undefined) return;
        queueMicrotask(() => {
            if (reply?.lastError) runtime.lastError = { message: reply.lastError };
            callback(reply?.lastError ? undefined : reply);
            runtime.lastError = undefined;
        });
    };
    return runtime;
}

// A host that pages getCredentials as the paging host does, over `count` credentials: "offset"
// and "limit" pick the page and the reply carries "total"; a page of more than `fits` credentials
// is refused as a reply too large for the browser.
export function pagingHost(count, fits = Infinity) {
    const all = Array.from({ length: count }, (_, i) => ({ alias: `KRND:1_d${i}` }));
    return (request) => {
        const { offset = 0, limit = count } = request.params;
        const page = all.slice(offset, offset + limit);
        if (page.length > fits) {
            return { errorCode: 4449, errorMessage: `Reply of ${page.length * 100} bytes exceeds the limit of 1048576 bytes` };
        }
        return { credentials: page, total: count };
    };
}
