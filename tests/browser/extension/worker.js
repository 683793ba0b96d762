// The test extension's service worker. The driver evaluates these helpers inside it, so every
// message reaches the host exactly as an extension's own call would send it. Failures come back as
// {error: <the browser's message>} rather than as rejections, so the driver can assert on the text.

// One message through sendNativeMessage: the browser starts a host process for it alone.
self.qapSend = (host, message) =>
    new Promise((resolve) => {
        chrome.runtime.sendNativeMessage(host, message, (reply) => {
            const err = chrome.runtime.lastError;
            resolve(err ? { error: err.message } : { reply });
        });
    });

// Ports opened by connectNative, by number; each keeps one host process for its whole life.
const ports = new Map();
let nextPort = 1;

self.qapOpen = (host) => {
    const state = { port: chrome.runtime.connectNative(host), waiters: [], closed: null };
    // A message nobody waits for (a reply that came after its request timed out) is dropped, so it
    // is never taken for the reply to a later request.
    state.port.onMessage.addListener((message) => {
        const waiter = state.waiters.shift();
        if (waiter) waiter({ reply: message });
    });
    state.port.onDisconnect.addListener(() => {
        const err = chrome.runtime.lastError;
        state.closed = err ? err.message : "disconnected";
        for (const waiter of state.waiters.splice(0)) waiter({ error: state.closed });
    });
    const id = nextPort++;
    ports.set(id, state);
    return id;
};

// Posts one request on an open port and waits for the next reply (replies come in order).
self.qapPost = (id, message, timeoutMs) =>
    new Promise((resolve) => {
        const state = ports.get(id);
        if (!state) return resolve({ error: `no port ${id}` });
        if (state.closed !== null) return resolve({ error: state.closed });
        const timer = setTimeout(() => {
            const i = state.waiters.indexOf(waiter);
            if (i >= 0) state.waiters.splice(i, 1);
            resolve({ error: `no reply within ${timeoutMs} ms` });
        }, timeoutMs);
        const waiter = (result) => {
            clearTimeout(timer);
            resolve(result);
        };
        state.waiters.push(waiter);
        try {
            state.port.postMessage(message);
        } catch (e) {
            state.waiters.pop();
            waiter({ error: String(e.message || e) });
        }
    });

self.qapClose = (id) => {
    const state = ports.get(id);
    if (!state) return false;
    ports.delete(id);
    state.port.disconnect();
    return true;
};
