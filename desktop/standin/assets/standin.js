// Stand-in page: shows the core's state through the shell's bridge until the real page is built.
const pending = new Map();
let nextId = 1;

function list(id, text) {
  const li = document.createElement('li');
  li.textContent = text;
  document.getElementById(id).append(li);
}

function rate(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return `${n.toFixed(1)} ${units[i]}/s`;
}

new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects.quillfern;
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    bridge.call(id, name, JSON.stringify(args ?? {}));
  });
  bridge.reply.connect((id, ok, json) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    (ok ? p.resolve : p.reject)(JSON.parse(json));
  });
  bridge.event.connect((name, payload) => list('events', `${name} ${payload}`));
  bridge.ready();
  call('take_pending_sources').then((sources) => sources.forEach((s) => list('events', `source ${s}`)));
  const poll = () => call('get_state').then((s) => {
    document.getElementById('count').textContent = String(s.torrents.length);
    document.getElementById('port').textContent = s.listen_port === null ? 'not bound' : String(s.listen_port);
    document.getElementById('down').textContent = rate(s.dl_speed);
    document.getElementById('up').textContent = rate(s.ul_speed);
  }, (e) => list('events', `error ${e}`));
  poll();
  setInterval(poll, 1000);
});
