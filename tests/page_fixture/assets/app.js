// Test page: keeps what the bridge delivers where the tests can read it with runJavaScript.
window.replies = {};
window.events = [];
window.bridgeReady = false;
new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects.quillfern;
  window.bridge = bridge;
  bridge.reply.connect((id, ok, json) => { window.replies[id] = { ok, json }; });
  bridge.event.connect((name, payload) => { window.events.push([name, payload]); });
  window.bridgeReady = true;
});
// A command through the bridge's endpoint, as the page sends it; the answer lands in `replies`
// like a channel reply, with the status and type the request ended with.
window.postCall = (id, name, argsJson, method = "POST", url = window.bridge.callUrl) => {
  const xhr = new XMLHttpRequest();
  xhr.open(method, url + encodeURIComponent(name) + "?" + encodeURIComponent(argsJson));
  xhr.onload = () => {
    const type = xhr.getResponseHeader("Content-Type") || "";
    window.replies[id] = { ok: type.startsWith("application/json"), json: xhr.responseText, type, status: xhr.status };
  };
  xhr.onerror = () => { window.replies[id] = { ok: false, failed: true }; };
  xhr.send();
};
