// DuckDB's side of bench/bindings_bench.py: times DuckDB's own md5(s), sha1(s) and the quorbel
// extension's functions over one table, at each thread count, in interleaved rounds, in two query
// shapes: an aggregate that makes DuckDB compute every digest and keep none (min), and a table of
// all the digests (CREATE TABLE AS). Then it hands back, for each way, the MD5 of every run of
// 65,536 rows' digests (m || h, in row order), which the Python side compares with hashlib's.
//
// Usage: DUCKDB_MODULES=FOLDER/node_modules node duckdb_bindings.mjs LINES EXTENSION ROUNDS THREADS...
// LINES holds one row a line: its index, the byte 0x01 and the string.
import { createRequire } from "node:module";
import path from "node:path";
import { performance } from "node:perf_hooks";

const duckdb = createRequire(path.join(process.env.DUCKDB_MODULES, "resolve.js"))("@duckdb/node-api");
const [lines, extension, rounds, ...threadCounts] = process.argv.slice(2);
const literal = (text) => `'${text.replaceAll("'", "''")}'`;

const instance = await duckdb.DuckDBInstance.create(":memory:", { allow_unsigned_extensions: "true" });
const connection = await instance.connect();
await connection.run(`LOAD ${literal(extension)}`);
await connection.run(`CREATE TABLE t AS SELECT * FROM read_csv(${literal(lines)},
    columns = {'i': 'BIGINT', 's': 'VARCHAR'}, delim = '\x01', header = false, quote = '',
    escape = '', auto_detect = false)`);

// Each way as the two digest columns it selects from t.
const ways = {
    "DuckDB md5(s), sha1(s)": ["md5(s)", "sha1(s)"],
    "quorbel_md5(s), quorbel_sha1(s)": ["quorbel_md5(s)", "quorbel_sha1(s)"],
    "quorbel_md5_sha1(s)": ["quorbel_md5_sha1(s).md5", "quorbel_md5_sha1(s).sha1"],
};
const shapes = {
    aggregate: ([m, h]) => `SELECT min(m), min(h) FROM (SELECT ${m} m, ${h} h FROM t)`,
    table: ([m, h], name) => `CREATE OR REPLACE TABLE ${name} AS SELECT i, ${m} m, ${h} h FROM t`,
};

const times = {};
for (let round = 0; round < Number(rounds); ++round) {
    for (const threads of threadCounts) {
        await connection.run(`SET threads = ${threads}`);
        for (const [way, columns] of Object.entries(ways)) {
            for (const [shape, sql] of Object.entries(shapes)) {
                const key = `${way}|${threads}|${shape}`;
                const started = performance.now();
                await connection.runAndReadAll(sql(columns, `out_${Object.keys(ways).indexOf(way)}`));
                (times[key] ??= []).push((performance.now() - started) / 1000);
            }
        }
    }
}

const checks = {};
for (const [k, way] of Object.keys(ways).entries()) {
    const reader = await connection.runAndReadAll(`SELECT md5(string_agg(m || h, '' ORDER BY i))
        FROM out_${k} GROUP BY i // 65536 ORDER BY i // 65536`);
    checks[way] = reader.getRows().map((row) => row[0]);
}
const version = (await connection.runAndReadAll("SELECT library_version FROM pragma_version()"))
    .getRows()[0][0];
console.log(JSON.stringify({ version, times, checks }));
