// Process-test page: adds every source it is handed, paused, into the download folder, so that the
// test can read from session.json what reached the page.
let next = 1;
new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects.quillfern;
  const waiting = new Map();
  const call = (name, args) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    bridge.call(id, name, JSON.stringify(args));
  });
  bridge.reply.connect((id, ok, json) => {
    const r = waiting.get(id);
    waiting.delete(id);
    if (r) r(ok ? JSON.parse(json) : null);
  });
  const add = async (sources) => {
    const settings = await call('get_settings', {});
    for (const source of sources) {
      await call('add_torrent', { req: { source, save_path: settings.download_dir, skip_files: [], paused: true, category: '' } });
    }
  };
  bridge.event.connect((name, payload) => { if (name === 'open-sources') add(JSON.parse(payload)); });
  bridge.ready();
  call('take_pending_sources', {}).then(add);
});
