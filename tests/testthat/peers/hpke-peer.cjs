// An independent HPKE peer for kavelin's tests: the @hpke/core and @hpke/dhkem-x25519 packages.
//   node hpke-peer.cjs NODE_MODULES TASKS
// TASKS holds one task a line, fields separated by tabs, byte strings in hex ("-" for empty):
//   seal  KEM AEAD pkR info aad plaintext   ->  enc<TAB>ciphertext
//   open  KEM AEAD skR info aad enc ciphertext  ->  plaintext, or "refused"
// KEM is x25519 or p256, AEAD aes-128-gcm or aes-256-gcm; keys are raw (RFC 9180 serialisation).
// Answers are printed one a line, in the order of the tasks.
"use strict";
const path = require("node:path");
const fs = require("node:fs");

const modules = path.resolve(process.argv[2]);
const tasksFile = process.argv[3];
const core = require(path.join(modules, "@hpke", "core"));
const { DhkemX25519HkdfSha256 } = require(path.join(modules, "@hpke", "dhkem-x25519"));

const hex = (s) => (s === "-" ? new Uint8Array(0) : Uint8Array.from(Buffer.from(s, "hex")));
const toHex = (b) => Buffer.from(new Uint8Array(b)).toString("hex") || "-";
const buf = (u) => u.buffer.slice(u.byteOffset, u.byteOffset + u.byteLength);

function suite(kem, aead) {
  return new core.CipherSuite({
    kem: kem === "x25519" ? new DhkemX25519HkdfSha256() : new core.DhkemP256HkdfSha256(),
    kdf: new core.HkdfSha256(),
    aead: aead === "aes-128-gcm" ? new core.Aes128Gcm() : new core.Aes256Gcm(),
  });
}

async function run(line) {
  const [op, kem, aead, key, info, aad, a, b] = line.split("\t");
  const s = suite(kem, aead);
  if (op === "seal") {
    const pk = await s.kem.importKey("raw", buf(hex(key)), true);
    const ctx = await s.createSenderContext({ recipientPublicKey: pk, info: buf(hex(info)) });
    const ct = await ctx.seal(buf(hex(a)), buf(hex(aad)));
    return toHex(ctx.enc) + "\t" + toHex(ct);
  }
  const sk = await s.kem.importKey("raw", buf(hex(key)), false);
  try {
    const ctx = await s.createRecipientContext({ recipientKey: sk, enc: buf(hex(a)), info: buf(hex(info)) });
    return toHex(await ctx.open(buf(hex(b)), buf(hex(aad))));
  } catch (e) {
    return "refused";
  }
}

(async () => {
  const lines = fs.readFileSync(tasksFile, "utf8").split("\n").filter((l) => l.length > 0);
  const out = [];
  for (const line of lines) out.push(await run(line));
  process.stdout.write(out.join("\n") + "\n");
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
