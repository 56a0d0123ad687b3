// The golden replies of tests/fixtures/contract, which the core's record
// descriptions read and write back unchanged (app/commands/
// contract_golden_test.cpp), pass the generated checks of the same records.

import { readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";

import { describe, expect, it } from "vitest";

import { records } from "./commands";

// The tests run in web/app.
const folder = resolve(process.cwd(), "../../tests/fixtures/contract");
const goldens = readdirSync(folder)
  .filter((name) => name.endsWith(".json"))
  .map((name) => ({ record: name.slice(0, -".json".length), reply: JSON.parse(readFileSync(join(folder, name), "utf8")) }));

describe("the generated contract", () => {
  it("has golden replies to check", () => {
    expect(goldens.length).toBeGreaterThan(0);
  });

  it.each(goldens)("takes the golden $record reply whole", ({ record, reply }) => {
    const check = (records as Record<string, (value: unknown) => unknown>)[record];
    expect(check, `no generated check named ${record}`).toBeTypeOf("function");
    expect(check!(reply)).toEqual(reply);
  });
});
