// quorbel.duckdb_extension loaded into the DuckDB that npm ships: each function for VARCHAR and
// BLOB, against node's crypto (OpenSSL) and against DuckDB's own md5() and sha1().
//
// QUORBEL_DUCKDB_EXTENSION=FILE DUCKDB_MODULES=FOLDER/node_modules node --test duckdb_test.mjs
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";

const extension = process.env.QUORBEL_DUCKDB_EXTENSION;
const modules = process.env.DUCKDB_MODULES;
// The package lives in the build tree, so it is resolved from there rather than imported by name.
const duckdb = createRequire(path.join(modules, "resolve.js"))("@duckdb/node-api");

const literal = (text) => `'${text.replaceAll("'", "''")}'`;
const hex = (algorithm, bytes) => createHash(algorithm).update(bytes).digest("hex");

async function connect(threads) {
    const instance = await duckdb.DuckDBInstance.create(":memory:", {
        allow_unsigned_extensions: "true",
        threads: String(threads),
    });
    const connection = await instance.connect();
    await connection.run(`LOAD ${literal(extension)}`);
    return connection;
}

async function rows(connection, sql) {
    return (await connection.runAndReadAll(sql)).getRowObjectsJson();
}

// Lengths at the edges of the padding (55/56 bytes), of a block (63/64/65), of the messages the
// lanes digest two blocks at a time (119/120), and long ones.
const lengths = [0, 1, 12, 13, 55, 56, 63, 64, 65, 119, 120, 1000, 65537];
// Byte i of a message of length n is (7 i + n) % 251 for a BLOB, NUL and high bytes among them,
// and a letter for a VARCHAR.
const blobOf = (n) => Buffer.from(Array.from({ length: n }, (_, i) => (7 * i + n) % 251));
const textOf = (n) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + ((7 * i + n) % 26))).join("");

function checkRow(row, bytes, label) {
    const md5 = hex("md5", bytes);
    const sha1 = hex("sha1", bytes);
    assert.equal(row.m, md5, `${label}: quorbel_md5`);
    assert.equal(row.s, sha1, `${label}: quorbel_sha1`);
    assert.deepEqual(row.b, { md5, sha1 }, `${label}: quorbel_md5_sha1`);
}

test("each function on VARCHAR and BLOB values at the padding edges", async () => {
    const connection = await connect(1);
    // More than 16 rows, so the lanes digest them; the texts are ASCII, UTF-8 and a quote.
    const texts = [...lengths.map(textOf), "héllo wörld", "\u20ac".repeat(30), "it's"];
    const values = texts.map((t, k) => `(${k}, ${literal(t)}, unhex(${literal(blobOf(lengths[k % lengths.length]).toString("hex"))}))`);
    await connection.run(`CREATE TABLE t AS SELECT * FROM (VALUES ${values.join(", ")}) v(k, text, blob)`);
    const select = (column) => `SELECT quorbel_md5(${column}) m, quorbel_sha1(${column}) s,
        quorbel_md5_sha1(${column}) b FROM t ORDER BY k`;
    const textRows = await rows(connection, select("text"));
    texts.forEach((t, k) => checkRow(textRows[k], Buffer.from(t, "utf8"), `text ${k}`));
    const blobRows = await rows(connection, select("blob"));
    texts.forEach((_, k) => checkRow(blobRows[k], blobOf(lengths[k % lengths.length]), `blob ${k}`));
});

test("fewer rows than the lanes take go one by one, and give the same digests", async () => {
    const connection = await connect(1);
    const [row] = await rows(connection, `SELECT quorbel_md5('abc') m, quorbel_sha1('abc') s,
        quorbel_md5_sha1('abc'::BLOB) b`);
    checkRow(row, Buffer.from("abc"), "abc");
    const three = await rows(connection, `SELECT quorbel_md5(x) m, quorbel_sha1(x) s,
        quorbel_md5_sha1(x) b FROM (VALUES (''), ('a'), (NULL)) v(x)`);
    checkRow(three[0], Buffer.alloc(0), "empty");
    checkRow(three[1], Buffer.from("a"), "a");
    assert.deepEqual(three[2], { m: null, s: null, b: null });
});

// DuckDB's own md5() and sha1() judge every row of a table larger than a vector (2,048 rows) and,
// with 300,000 rows, than a row group, so that two threads share it; every seventh row is NULL.
for (const threads of [1, 2]) {
    test(`NULL rows and many vectors, ${threads} thread(s)`, async () => {
        const connection = await connect(threads);
        await connection.run(`CREATE TABLE big AS SELECT i, CASE WHEN i % 7 = 3 THEN NULL
            ELSE repeat(chr(97 + (i % 26)::INT), (i % 130)::INT) || i::VARCHAR END s
            FROM range(300000) r(i)`);
        const [counts] = await rows(connection, `SELECT
            count(*) FILTER (s IS NULL)::INT null_in,
            count(*) FILTER (quorbel_md5(s) IS NULL AND quorbel_sha1(s) IS NULL
                AND quorbel_md5_sha1(s) IS NULL)::INT null_out,
            count(*) FILTER (quorbel_md5(s) = md5(s) AND quorbel_sha1(s) = sha1(s)
                AND quorbel_md5_sha1(s) = {'md5': md5(s), 'sha1': sha1(s)})::INT same,
            count(*) FILTER (quorbel_md5(s::BLOB) = md5(s))::INT same_blob
            FROM big`);
        const nulls = Math.ceil((300000 - 3) / 7);
        assert.deepEqual(counts, { null_in: nulls, null_out: nulls, same: 300000 - nulls, same_blob: 300000 - nulls });
        // Kept in a table, sorted, grouped and joined, the texts stay what they are.
        await connection.run(`CREATE TABLE kept AS SELECT i, quorbel_md5(s) m,
            quorbel_md5_sha1(s) b FROM big`);
        const [kept] = await rows(connection, `SELECT
            count(*) FILTER (kept.m = md5(big.s) AND kept.b.sha1 = sha1(big.s))::INT same,
            (SELECT min(m) FROM kept) = (SELECT min(md5(s)) FROM big) same_min,
            (SELECT count(DISTINCT m) FROM kept)::INT distinct_m
            FROM kept JOIN big USING (i)`);
        assert.deepEqual(kept, { same: 300000 - nulls, same_min: true, distinct_m: 300000 - nulls });
        // And OpenSSL on a sample, so that DuckDB's digests are not the only judge.
        const sample = await rows(connection, `SELECT s, quorbel_md5(s) m, quorbel_sha1(s) s1,
            quorbel_md5_sha1(s) b FROM big WHERE i % 997 = 0 AND s IS NOT NULL`);
        assert.ok(sample.length > 200);
        for (const row of sample) {
            checkRow({ m: row.m, s: row.s1, b: row.b }, Buffer.from(row.s), row.s.slice(-7));
        }
    });
}

test("a call that matches no overload is an error, and the connection goes on", async () => {
    const connection = await connect(1);
    await assert.rejects(rows(connection, "SELECT quorbel_md5('a', 'b')"), /quorbel_md5/);
    await assert.rejects(rows(connection, "SELECT quorbel_sha1([1, 2])"), /quorbel_sha1/);
    const [row] = await rows(connection, "SELECT quorbel_md5(NULL) m");
    assert.equal(row.m, null);
});
