#!/usr/bin/python3
"""Known answers for the phone envelope, computed independently of the C++ code and of libsodium.

The envelope is rebuilt here step by step from its definition: Ed25519 signing and ChaCha20 and
Poly1305 come from python3-cryptography (OpenSSL); point decoding, the Montgomery ladder with the
scalar reduced modulo l, HChaCha20 and strict signature verification are written out below in plain
Python and checked first against RFC 7748, RFC 8032 section 7.1 and the HChaCha20 vector of the
XChaCha20 draft.

Usage: known_answers.py OUTPUT.json   (the committed file is tests/remote/known_answers.json)
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import poly1305, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
PREFIX = b"quillfern-msg-v1:"
MAX_ENVELOPE = 1572864


def h(b):
    return b.hex()


# --- Edwards points, extended coordinates (X, Y, Z, T) ----------------------------------------

IDENTITY = (0, 1, 1, 0)


def point_add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % P
    bb = (y1 + x1) * (y2 + x2) % P
    cc = 2 * D * t1 * t2 % P
    dd = 2 * z1 * z2 % P
    e, f, g, hh = bb - aa, dd - cc, dd + cc, bb + aa
    return (e * f % P, g * hh % P, f * g % P, e * hh % P)


def point_neg(a):
    x, y, z, t = a
    return (-x % P, y, z, -t % P)


def point_mul(k, a):
    result = IDENTITY
    while k > 0:
        if k & 1:
            result = point_add(result, a)
        a = point_add(a, a)
        k >>= 1
    return result


def point_equal(a, b):
    return (a[0] * b[2] - b[0] * a[2]) % P == 0 and (a[1] * b[2] - b[1] * a[2]) % P == 0


def encode_point(a):
    x, y, z, _ = a
    zi = pow(z, P - 2, P)
    x, y = x * zi % P, y * zi % P
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def decode_point(s):
    """y from the low 255 bits taken modulo p (an encoding at or above p is not refused), x from the
    curve equation, its sign from the top bit (a set sign bit with x = 0 is not refused either)."""
    n = int.from_bytes(s, "little")
    sign = n >> 255
    y = (n & ((1 << 255) - 1)) % P
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x2 = u * pow(v, P - 2, P) % P
    if x2 == 0:
        x = 0
    else:
        x = pow(x2, (P + 3) // 8, P)
        if (x * x - x2) % P != 0:
            x = x * SQRT_M1 % P
        if (x * x - x2) % P != 0:
            return None
    if (x & 1) != sign:
        x = -x % P
    return (x, y, 1, x * y % P)


B = decode_point(int.to_bytes(4 * pow(5, P - 2, P) % P, 32, "little"))


def small_order(a):
    return point_equal(point_mul(8, a), IDENTITY)


def prime_order(a):
    return point_equal(point_mul(L, a), IDENTITY)


def clamp(b32):
    a = bytearray(b32)
    a[0] &= 248
    a[31] &= 127
    a[31] |= 64
    return int.from_bytes(a, "little")


def secret_scalar(seed):
    return clamp(hashlib.sha512(seed).digest()[:32])


def public_key(seed):
    return encode_point(point_mul(secret_scalar(seed), B))


# --- Montgomery ladder, RFC 7748 -------------------------------------------------------------------


def ladder(k, u, bits=255):
    x1, x2, z2, x3, z3, swap = u, 1, 0, u, 1, 0
    for t in reversed(range(bits)):
        kt = (k >> t) & 1
        swap ^= kt
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = kt
        a, b = (x2 + z2) % P, (x2 - z2) % P
        aa, bb = a * a % P, b * b % P
        e = (aa - bb) % P
        c, d = (x3 + z3) % P, (x3 - z3) % P
        da, cb = d * a % P, c * b % P
        x3 = (da + cb) ** 2 % P
        z3 = x1 * (da - cb) ** 2 % P
        x2 = aa * bb % P
        z2 = e * (aa + 121665 * e) % P
    if swap:
        x2, z2 = x3, z3
    return x2 * pow(z2, P - 2, P) % P


def x25519_rfc(k32, u32):
    u = int.from_bytes(u32, "little") & ((1 << 255) - 1)
    return int.to_bytes(ladder(clamp(k32), u % P), 32, "little")


# --- HChaCha20 -----------------------------------------------------------------------------------


def hchacha20(key, nonce16):
    def rotl(v, c):
        return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))

    def qr(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


# --- The envelope, literally ---------------------------------------------------------------------


def box_key(seed, peer):
    """Returns (box key or None when the peer is no point, whether the point has prime order l)."""
    a = decode_point(peer)
    if a is None:
        return None, False
    y = a[1] * pow(a[2], P - 2, P) % P
    u = 0 if y == 1 else (1 + y) * pow((1 - y) % P, P - 2, P) % P
    s = secret_scalar(seed) % L
    shared = int.to_bytes(ladder(s, u), 32, "little")
    return hchacha20(shared, bytes(16)), prime_order(a) and not small_order(a)


def keystream(key, nonce24, length):
    sub = hchacha20(key, nonce24[:16])
    # OpenSSL's ChaCha20 takes the 16 bytes of state words 12..15: a 64-bit block counter of 0
    # followed by the 8-byte nonce is the original ChaCha20 layout.
    enc = Cipher(algorithms.ChaCha20(sub, bytes(8) + nonce24[16:]), mode=None).encryptor()
    return enc.update(bytes(length))


def sign(seed, data):
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(data)


def seal(seed, recipient, nonce, plaintext):
    key, _ = box_key(seed, recipient)
    ks = keystream(key, nonce, 32 + len(plaintext))
    c = bytes(x ^ y for x, y in zip(plaintext, ks[32:]))
    mac = poly1305.Poly1305(ks[:32])
    mac.update(c)
    tag = mac.finalize()
    body = nonce + tag + c
    return sign(seed, PREFIX + public_key(seed) + recipient + body) + body


def verify_strict(pub, data, sig):
    r_bytes, s = sig[:32], int.from_bytes(sig[32:], "little")
    if s >= L:
        return False
    r = decode_point(r_bytes)
    a = decode_point(pub)
    if r is None or a is None or small_order(r) or small_order(a):
        return False
    k = int.from_bytes(hashlib.sha512(r_bytes + pub + data).digest(), "little") % L
    return encode_point(point_add(point_mul(s, B), point_neg(point_mul(k, a)))) == r_bytes


def open_envelope(seed, sender, env):
    """The opening steps up to the plaintext: (plaintext, None) or (None, error text). Where the
    literal steps would use a key outside the prime-order subgroup, the program refuses it."""
    if not 104 <= len(env) <= MAX_ENVELOPE:
        return None, "bad message size"
    if decode_point(sender) is None:
        return None, "bad public key"
    if not verify_strict(sender, PREFIX + sender + public_key(seed) + env[64:], env[:64]):
        return None, "bad signature"
    key, prime = box_key(seed, sender)
    if not prime:
        return None, "bad public key"
    nonce, tag, c = env[64:88], env[88:104], env[104:]
    ks = keystream(key, nonce, 32 + len(c))
    mac = poly1305.Poly1305(ks[:32])
    mac.update(c)
    if mac.finalize() != tag:
        return None, "decryption failed"
    return bytes(x ^ y for x, y in zip(c, ks[32:])), None


# --- Self-checks against published vectors ------------------------------------------------------


def self_check():
    # RFC 7748 section 5.2 (first vector) and section 6.1.
    assert h(x25519_rfc(bytes.fromhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        bytes.fromhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))) == \
        "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"
    alice = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    bob_pub = bytes.fromhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")
    assert h(x25519_rfc(alice, int.to_bytes(9, 32, "little"))) == \
        "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
    assert h(x25519_rfc(alice, bob_pub)) == "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"
    # RFC 8032 section 7.1, tests 1 to 3: public keys, signatures from the package, strict verification.
    for seed, pub, msg, sig in [
        ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
         "d25bf5f0595bbe24655141438e7a100b"),
        ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
         "387b2eaeb4302aeeb00d291612bb0c00"),
        ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
         "4a7c15e9716ed28dc027beceea1ec40a"),
    ]:
        seed, msg = bytes.fromhex(seed), bytes.fromhex(msg)
        assert h(public_key(seed)) == pub
        raw = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        assert h(raw) == pub
        assert h(sign(seed, msg)) == sig
        assert verify_strict(bytes.fromhex(pub), msg, bytes.fromhex(sig))
        assert not verify_strict(bytes.fromhex(pub), msg + b"x", bytes.fromhex(sig))
    # HChaCha20, draft-irtf-cfrg-xchacha section 2.2.1.
    assert h(hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927"))) == \
        "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"
    # The ladder with s mod l agrees with X25519 of the clamped scalar on prime-order points.
    seed = bytes(range(32))
    peer = public_key(bytes(range(32, 64)))
    a = decode_point(peer)
    y = a[1] * pow(a[2], P - 2, P) % P
    u = int.to_bytes((1 + y) * pow((1 - y) % P, P - 2, P) % P, 32, "little")
    clamped = int.to_bytes(secret_scalar(seed), 32, "little")
    ours = int.to_bytes(ladder(secret_scalar(seed) % L, int.from_bytes(u, "little")), 32, "little")
    assert ours == x25519.X25519PrivateKey.from_private_bytes(clamped).exchange(
        x25519.X25519PublicKey.from_public_bytes(u))


# --- Vectors -------------------------------------------------------------------------------------


def seed_of(first):
    return bytes((first + i) & 0xFF for i in range(32))


def nonce_of(label):
    return hashlib.sha512(b"nonce:" + label.encode()).digest()[:24]


def torsion_points():
    """All points of order dividing 8, found from the curve's small-order u-coordinates."""
    pts = []
    for n in range(2 ** 8):
        # The order-8 points have y = +-sqrt(stuff); search the few encodings a generic way:
        # multiply random points by l and collect the distinct results.
        seed = hashlib.sha256(b"torsion" + bytes([n])).digest()
        cand = decode_point(seed)
        if cand is None:
            continue
        t = point_mul(L, cand)
        enc = encode_point(t)
        if enc not in [encode_point(q) for q in pts]:
            pts.append(t)
        if len(pts) == 8:
            break
    assert len(pts) == 8
    return pts


def main(out_path):
    self_check()
    desktop_seed, phone_seed = seed_of(0x00), seed_of(0x20)
    desktop_pub, phone_pub = public_key(desktop_seed), public_key(phone_seed)
    anchor, _ = box_key(desktop_seed, phone_pub)
    assert h(anchor) == "7e1a55f19460d9f10df5119c694da8afa866ee5131f16540b3abfb437a99018c"
    assert box_key(phone_seed, desktop_pub)[0] == anchor

    torsion = torsion_points()
    order8 = next(t for t in torsion if not point_equal(point_mul(4, t), IDENTITY))

    # Box keys: ordinary keys, keys that are no point, small-order and mixed-order keys, and
    # every encoding with y at or above p.
    peers = [("phone", phone_pub), ("desktop itself", desktop_pub), ("seed 40..5f", public_key(seed_of(0x40)))]
    for t in torsion:
        peers.append(("small order", encode_point(t)))
    peers.append(("mixed order", encode_point(point_add(decode_point(phone_pub), order8))))
    for y in range(19):
        for sign in (0, 1):
            peers.append(("y %d + p, sign %d" % (y, sign), int.to_bytes((y + P) | (sign << 255), 32, "little")))
    no_point = next(int.to_bytes(y, 32, "little") for y in range(2, 100) if decode_point(int.to_bytes(y, 32, "little")) is None)
    peers.append(("no point", no_point))
    box_keys = []
    for label, peer in peers:
        key, prime = box_key(desktop_seed, peer)
        entry = {"label": label, "seed": h(desktop_seed), "peer": h(peer)}
        if key is None:
            entry["error"] = "bad public key"
        elif not prime:
            # The literal steps give a key here, computed from a point outside the prime-order
            # subgroup; the program refuses such keys.
            entry["error"] = "bad public key"
            entry["literal_box_key"] = h(key)
        else:
            entry["box_key"] = h(key)
        box_keys.append(entry)

    # Envelopes both ways. The plaintexts of 31 to 33 bytes and the longer ones are messages; the
    # empty and the one-byte plaintext pass every step but the message reader.
    plaintexts = [
        b"",
        b"{",
        b'{"ts":12,"body":{"t":"unpair"}}',
        b'{"ts":123,"body":{"t":"unpair"}}',
        b'{"ts":1234,"body":{"t":"unpair"}}',
        '{"ts":1702000000000,"body":{"t":"pair","code":"ABCD2345","name":"Téléphone ✓ 😀"}}'.encode(),
    ]
    filler = 1000 - len(b'{"ts":5,"body":{"t":"paired","name":""}}')
    plaintexts.append(b'{"ts":5,"body":{"t":"paired","name":"' + b"x" * filler + b'"}}')
    assert [len(p) for p in plaintexts][:5] == [0, 1, 31, 32, 33] and len(plaintexts[-1]) == 1000
    envelopes = []
    for i, plain in enumerate(plaintexts):
        for direction, (s_from, s_to) in (("desktop to phone", (desktop_seed, phone_seed)),
                                          ("phone to desktop", (phone_seed, desktop_seed))):
            nonce = nonce_of("%d %s" % (i, direction))
            env = seal(s_from, public_key(s_to), nonce, plain)
            opened, err = open_envelope(s_to, public_key(s_from), env)
            assert err is None and opened == plain
            envelopes.append({"direction": direction, "from_seed": h(s_from), "to_seed": h(s_to),
                              "nonce": h(nonce), "plaintext": h(plain), "envelope": h(env)})

    # Negatives whose signature equation holds, so that only the strict rules refuse them.
    negatives = []

    def add_negative(label, sender, env, want):
        got = open_envelope(desktop_seed, sender, env)[1]
        assert got == want, (label, got)
        negatives.append({"label": label, "desktop_seed": h(desktop_seed), "sender": h(sender),
                          "envelope": h(env), "error": want})

    good = seal(phone_seed, desktop_pub, nonce_of("negatives"), plaintexts[2])
    s = int.from_bytes(good[32:64], "little")
    add_negative("S + l", phone_pub, good[:32] + int.to_bytes(s + L, 32, "little") + good[64:], "bad signature")

    def hand_signed(a_scalar, a_bytes, body, r_point, r_scalar):
        # S = r + k a: [S]B - [k]A = R holds whenever A = [a]B and R = [r]B.
        r_bytes = encode_point(r_point)
        data = PREFIX + a_bytes + desktop_pub + body
        k = int.from_bytes(hashlib.sha512(r_bytes + a_bytes + data).digest(), "little") % L
        return r_bytes + int.to_bytes((r_scalar + k * a_scalar) % L, 32, "little") + body

    a_phone = secret_scalar(phone_seed)
    body = good[64:]
    # R the neutral point (small order), r = 0.
    add_negative("small-order R", phone_pub, hand_signed(a_phone, phone_pub, body, IDENTITY, 0), "bad signature")
    # The signer the neutral point (small order), a = 0.
    ident = encode_point(IDENTITY)
    add_negative("small-order signer", ident, hand_signed(0, ident, body, point_mul(7, B), 7), "bad signature")
    # A mixed-order signer A = [a]B + T: the equation holds when k is a multiple of T's order.
    mixed = encode_point(point_add(decode_point(phone_pub), order8))
    for attempt in range(1000):
        r = 1000 + attempt
        r_bytes = encode_point(point_mul(r, B))
        data = PREFIX + mixed + desktop_pub + body
        k = int.from_bytes(hashlib.sha512(r_bytes + mixed + data).digest(), "little") % L
        if k % 8 == 0:
            env = r_bytes + int.to_bytes((r + k * a_phone) % L, 32, "little") + body
            assert verify_strict(mixed, data, env[:64])
            add_negative("mixed-order signer", mixed, env, "bad public key")
            break
    else:
        raise AssertionError("no mixed-order signature found")

    out = {
        "about": "Known answers for the phone envelope, written by tests/remote/known_answers.py",
        "anchor": {"desktop_seed": h(desktop_seed), "phone_seed": h(phone_seed), "box_key": h(anchor)},
        "box_keys": box_keys,
        "envelopes": envelopes,
        "negatives": negatives,
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1, ensure_ascii=True)
        f.write("\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
