// A local stand-in for the OpenAI realtime translation service, for the engine self-test check: a
// plain WebSocket peer on 127.0.0.1 that records the upgrade and the client's text messages and,
// after the third message (set-up, audio, close), answers with a transcript, speech and the end.
import { createHash } from "node:crypto";
import http from "node:http";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/** One frame of the server (never masked). */
function frame(opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) {
    head = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

/** The first whole frame of `buf` (the client's are masked), or null when more bytes are needed. */
function parseFrame(buf) {
  if (buf.length < 2) return null;
  const fin = (buf[0] & 0x80) !== 0;
  const opcode = buf[0] & 0x0f;
  const masked = (buf[1] & 0x80) !== 0;
  let len = buf[1] & 0x7f;
  let at = 2;
  if (len === 126) {
    if (buf.length < 4) return null;
    len = buf.readUInt16BE(2);
    at = 4;
  } else if (len === 127) {
    if (buf.length < 10) return null;
    len = Number(buf.readBigUInt64BE(2));
    at = 10;
  }
  const maskAt = at;
  if (masked) at += 4;
  if (buf.length < at + len) return null;
  const payload = Buffer.from(buf.subarray(at, at + len));
  if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[maskAt + (i & 3)];
  return { fin, opcode, payload, size: at + len };
}

/**
 * Starts the peer; `speech` is the 16-bit translated speech it sends back (24 kHz) and `text` the
 * transcript. Resolves with { base, seen, close } once listening: `base` is the origin for
 * OV_OPENAI_REALTIME_BASE, `seen` records { url, authorization, messages } per connection.
 */
export function startFakeOpenAi(speech, text) {
  const seen = [];
  const server = http.createServer((_req, res) => {
    res.writeHead(404);
    res.end();
  });
  server.on("upgrade", (req, socket) => {
    const record = { url: req.url, authorization: req.headers.authorization, messages: [] };
    seen.push(record);
    const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}${GUID}`).digest("base64");
    socket.write(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    let buf = Buffer.alloc(0);
    let parts = [];
    socket.on("error", () => {});
    socket.on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (let f = parseFrame(buf); f; f = parseFrame(buf)) {
        buf = buf.subarray(f.size);
        if (f.opcode === 8) {
          socket.end(frame(8, Buffer.from([0x03, 0xe8])));
          return;
        }
        if (f.opcode !== 0 && f.opcode !== 1 && f.opcode !== 2) continue;
        parts.push(f.payload);
        if (!f.fin) continue;
        record.messages.push(Buffer.concat(parts).toString("utf8"));
        parts = [];
        if (record.messages.length === 3) {
          const pcm = Buffer.alloc(speech.length * 2);
          speech.forEach((s, i) => pcm.writeInt16LE(s, i * 2));
          const send = (m) => socket.write(frame(1, Buffer.from(JSON.stringify(m))));
          send({ type: "session.output_transcript.delta", delta: text });
          send({ type: "session.output_audio.delta", delta: pcm.toString("base64") });
          send({ type: "session.closed" });
        }
      }
    });
  });
  return new Promise((resolveStarted) => {
    server.listen(0, "127.0.0.1", () => {
      resolveStarted({
        base: `ws://127.0.0.1:${server.address().port}`,
        seen,
        close: () => server.close(),
      });
    });
  });
}
