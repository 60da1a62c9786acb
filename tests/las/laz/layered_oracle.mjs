// Decodes LAZ data with laz-perf (the oracle's installed WASM build) and
// writes the raw point records, so the C++ tests can compare them byte for
// byte with their own.
//
//   node layered_oracle.mjs ORACLE_DIR chunk CHUNK_FILE FORMAT RECORD_LENGTH COUNT OUT_FILE
//   node layered_oracle.mjs ORACLE_DIR file LAZ_FILE OUT_FILE
//
// Exit status 0 on success, 1 when laz-perf fails, 2 on a usage error.

import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [oracleDir, mode, ...rest] = process.argv.slice(2);
if (!oracleDir || !mode) {
  console.error('usage: layered_oracle.mjs ORACLE_DIR chunk|file ...');
  process.exit(2);
}
const { decodeChunk, decodeLazFile } = await import(pathToFileURL(path.join(oracleDir, 'lib', 'lazperf.mjs')).href);

try {
  if (mode === 'chunk' && rest.length === 5) {
    const [chunkFile, format, recordLength, count, outFile] = rest;
    const chunk = new Uint8Array(fs.readFileSync(chunkFile));
    const out = await decodeChunk(chunk, {
      pointFormat: Number(format),
      recordLength: Number(recordLength),
      pointCount: Number(count),
    });
    fs.writeFileSync(outFile, out);
  } else if (mode === 'file' && rest.length === 2) {
    const [lazFile, outFile] = rest;
    const bytes = new Uint8Array(fs.readFileSync(lazFile));
    const pointLength = bytes[105] | (bytes[106] << 8);
    const parts = [];
    await decodeLazFile(bytes, (heap, start, n) => {
      parts.push(heap.slice(start, start + n * pointLength));
    });
    fs.writeFileSync(outFile, Buffer.concat(parts));
  } else {
    console.error('usage: layered_oracle.mjs ORACLE_DIR chunk CHUNK FORMAT RECORD_LENGTH COUNT OUT | file LAZ OUT');
    process.exit(2);
  }
} catch (e) {
  console.error(e instanceof Error ? e.message : String(e));
  process.exit(1);
}
