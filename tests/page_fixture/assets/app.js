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
