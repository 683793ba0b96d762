// The test extension's content script on the test's own page. Neither browser driver can reach an
// extension's background directly in both browsers (WebDriver BiDi opens no moz-extension:// page),
// so the page posts each command here and this script hands it to the background and posts back
// the answer.
const runtime = globalThis.browser?.runtime ?? chrome.runtime;

window.addEventListener("message", async (event) => {
    if (event.source !== window || event.data?.qapCommand === undefined) return;
    let answer;
    try {
        answer = await runtime.sendMessage(event.data.qapCommand);
    } catch (e) {
        answer = { relayError: String(e?.message ?? e) };
    }
    window.postMessage({ qapAnswer: answer, id: event.data.id }, window.location.origin);
});

document.documentElement.dataset.qapRelay = "ready";
