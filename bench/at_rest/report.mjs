// The at-rest bench's report: each figure as median [min-max] over the rounds with its ratio to
// qBittorrent's median, then the targets with PASS/FAIL.

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function cell(xs, digits) {
  const v = xs.filter((x) => x !== null && x !== undefined && Number.isFinite(x));
  if (v.length === 0) return "-";
  const m = median(v).toFixed(digits);
  if (v.length === 1) return m;
  return `${m} [${Math.min(...v).toFixed(digits)}-${Math.max(...v).toFixed(digits)}]`;
}

export function report(clients, results, o) {
  const get = (label, state, field) => (results.get(`${label}|${state}`) ?? []).map((x) => x[field]);
  const n = o.torrents;
  const rows = [
    [`idle CPU, ${n} seeding (% of a core)`, "seeding", "cpu", 3],
    ["idle CPU, 0 torrents (% of a core)", "empty", "cpu", 3],
    [`idle CPU, ${n} seeding, window in tray`, "seeding", "hidden", 3],
    [`  the same by clock ticks, ${n} seeding`, "seeding", "cpuTicks", 3],
    ["  the same by clock ticks, 0 torrents", "empty", "cpuTicks", 3],
    [`  the same by clock ticks, ${n} seeding, in tray`, "seeding", "hiddenTicks", 3],
    [`tree RSS, ${n} seeding (MiB)`, "seeding", "rss", 0],
    ["tree RSS, 0 torrents (MiB)", "empty", "rss", 0],
    [`tree PSS, ${n} seeding (MiB)`, "seeding", "pss", 0],
    ["tree PSS, 0 torrents (MiB)", "empty", "pss", 0],
    [`tree's own PSS, ${n} seeding (MiB)`, "seeding", "own pss", 0],
    ["tree's own PSS, 0 torrents (MiB)", "empty", "own pss", 0],
    ["processes in the tree, 0 torrents", "empty", "processes", 0],
    [`exec -> list painted, ${n} paused (s)`, "paused", "painted", 2],
    [`exec -> list painted, ${n} seeding (s)`, "seeding", "painted", 2],
    [`exec -> rows first drawn, ${n} paused (s)`, "paused", "rows", 2],
    [`exec -> rows first drawn, ${n} seeding (s)`, "seeding", "rows", 2],
  ];
  const anchor = (state, field) => {
    const v = get("qbittorrent", state, field).filter(Number.isFinite);
    return v.length ? median(v) : null;
  };
  console.log("\nmedian [min-max] over rounds; (x) = ratio of the medians to qBittorrent's");
  const header = ["figure", ...clients.map((c) => c.label)];
  const table = [header];
  for (const [name, state, field, digits] of rows) {
    if (!o.states.includes(state)) continue;
    const line = [name];
    let any = false;
    for (const c of clients) {
      const v = get(c.label, state, field);
      const text = cell(v, digits);
      if (text !== "-") any = true;
      const base = field === "hidden" ? anchor(state, "cpu") : field === "hiddenTicks" ? anchor(state, "cpuTicks") : anchor(state, field);
      const vals = v.filter(Number.isFinite);
      const ratio = base && vals.length && field !== "processes" ? ` (${(median(vals) / base).toFixed(2)})` : "";
      line.push(text + ratio);
    }
    if (any) table.push(line);
  }
  const widths = header.map((_, i) => Math.max(...table.map((r) => r[i].length)));
  for (const r of table) console.log(r.map((t, i) => t.padEnd(widths[i])).join(" | "));

  const targets = [];
  for (const c of clients.filter((c) => c.kind === "quillfern")) {
    const q = (state, field) => {
      const v = get(c.label, state, field).filter(Number.isFinite);
      return v.length ? median(v) : null;
    };
    const check = (text, value, limit) =>
      targets.push(
        `${value === null || limit === null ? "----" : value <= limit ? "PASS" : "FAIL"}  ${c.label}: ${text}: ` +
          `${value === null ? "-" : value.toFixed(3)} vs ${limit === null ? "-" : limit.toFixed(3)}`,
      );
    const qb = (state, field) => anchor(state, field);
    check(`idle CPU at ${n} seeding <= qBittorrent's`, q("seeding", "cpu"), qb("seeding", "cpu"));
    check("idle CPU at 0 <= qBittorrent's", q("empty", "cpu"), qb("empty", "cpu"));
    const half = qb("seeding", "cpu");
    check(`idle CPU hidden (${n} seeding) <= half of qBittorrent's at ${n} seeding`, q("seeding", "hidden"), half === null ? null : half / 2);
    const rss0 = q("empty", "rss");
    check(`tree RSS at ${n} <= 1.10 x tree RSS at 0`, q("seeding", "rss"), rss0 === null ? null : rss0 * 1.1);
    const pss = qb("seeding", "pss");
    check(`PSS at ${n} <= 2 x qBittorrent's`, q("seeding", "pss"), pss === null ? null : pss * 2);
    const own = qb("seeding", "own pss");
    check(`own PSS at ${n} <= 2 x qBittorrent's`, q("seeding", "own pss"), own === null ? null : own * 2);
    check(`start-up with ${n} paused <= qBittorrent's`, q("paused", "painted"), qb("paused", "painted"));
    const paused = q("paused", "painted");
    // "About the same": within a quarter of a second or 25 %.
    check(
      `start-up with ${n} seeding about that of ${n} paused (<= paused x 1.25 + 0.25 s)`,
      q("seeding", "painted"),
      paused === null ? null : paused * 1.25 + 0.25,
    );
    check(`rows first drawn with ${n} paused <= qBittorrent's`, q("paused", "rows"), qb("paused", "rows"));
    const pausedRows = q("paused", "rows");
    check(
      `rows first drawn with ${n} seeding about as soon as with ${n} paused (<= paused x 1.25 + 0.25 s)`,
      q("seeding", "rows"),
      pausedRows === null ? null : pausedRows * 1.25 + 0.25,
    );
  }
  if (targets.length) console.log(`\ntargets\n${targets.join("\n")}`);
}
