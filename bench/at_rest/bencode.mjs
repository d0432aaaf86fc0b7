// Bencode for the at-rest bench: byte strings are Buffers, dictionaries plain objects with latin1
// keys. Enough for the torrent files it makes and the other clients' resume files it edits.

export function benc(v) {
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
  if (typeof v === "string") return benc(Buffer.from(v));
  if (typeof v === "number") return Buffer.from(`i${Math.trunc(v)}e`);
  if (Array.isArray(v)) return Buffer.concat([Buffer.from("l"), ...v.map(benc), Buffer.from("e")]);
  const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a, "latin1"), Buffer.from(b, "latin1")));
  return Buffer.concat([Buffer.from("d"), ...keys.flatMap((k) => [benc(Buffer.from(k, "latin1")), benc(v[k])]), Buffer.from("e")]);
}

export function bdec(buf) {
  let i = 0;
  const item = () => {
    const c = buf[i];
    if (c === 0x69) {
      const end = buf.indexOf(0x65, i);
      const n = Number(buf.toString("latin1", i + 1, end));
      i = end + 1;
      return n;
    }
    if (c === 0x6c || c === 0x64) {
      i++;
      const list = [];
      while (buf[i] !== 0x65) list.push(item());
      i++;
      if (c === 0x6c) return list;
      const dict = {};
      for (let k = 0; k < list.length; k += 2) dict[list[k].toString("latin1")] = list[k + 1];
      return dict;
    }
    const colon = buf.indexOf(0x3a, i);
    const len = Number(buf.toString("latin1", i, colon));
    i = colon + 1 + len;
    return buf.subarray(colon + 1, i);
  };
  return item();
}
