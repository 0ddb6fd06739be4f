// DuckDB as a peer of quorbel in bench/pipeline_bench.sh: one SQL statement reads every line of
// INPUT as one text column and writes TEXT|LEN|MD5|SHA1 per non-empty line to OUTPUT (a file or
// /dev/null) through COPY ... TO. Its records end in LF, not CR LF, it writes no header, and its
// LEN counts characters, not bytes (the same on the ASCII inputs of the bench).
//
// Usage: DUCKDB_MODULES=FOLDER/node_modules node duckdb_peer.mjs INPUT OUTPUT
//        DUCKDB_MODULES=FOLDER/node_modules node duckdb_peer.mjs --version
// DUCKDB_MODULES is where `npm install @duckdb/node-api` put the package: the bench keeps it in
// its data folder, not in the repository.
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.env.DUCKDB_MODULES;
if (!modules) {
    console.error("duckdb_peer: set DUCKDB_MODULES to the node_modules folder of @duckdb/node-api");
    process.exit(2);
}
// The package lives outside this folder, so it is resolved from there rather than imported by name.
const resolved = createRequire(path.join(modules, "resolve.js")).resolve("@duckdb/node-api");
const duckdb = await import(pathToFileURL(resolved).href);

if (process.argv[2] === "--version") {
    console.log(duckdb.version());
    process.exit(0);
}
const [input, output] = process.argv.slice(2);
if (!input || !output) {
    console.error("usage: duckdb_peer.mjs INPUT OUTPUT");
    process.exit(2);
}

const literal = (text) => `'${text.replaceAll("'", "''")}'`;
// 0x01 never occurs in the inputs, so each line is one field; with no quote or escape character
// the text is taken as it is. strict_mode=false lets one file mix CR LF and LF line ends (with
// strict mode the reader fixes on the first kind it sees and fails on the other).
const lines = `read_csv(${literal(input)}, columns = {'line': 'VARCHAR'}, delim = '\x01',
    header = false, quote = '', escape = '', auto_detect = false, strict_mode = false)`;
const records = `SELECT line || '|' || length(line) || '|' || upper(md5(line)) || '|' ||
    upper(sha1(line)) FROM ${lines} WHERE line <> ''`;

const instance = await duckdb.DuckDBInstance.create(":memory:");
const connection = await instance.connect();
await connection.run(`COPY (${records}) TO ${literal(output)}
    (FORMAT csv, HEADER false, DELIMITER '\x01', QUOTE '', ESCAPE '')`);
