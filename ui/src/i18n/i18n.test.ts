import { en } from "./en";
import { dictionaryFor, t } from "./index";
import { zhCN } from "./zhCN";

type Tree = { readonly [key: string]: string | Tree };
const leaves = (tree: Tree, path = ""): [string, string][] =>
  Object.entries(tree).flatMap(([k, v]) => (typeof v === "string" ? [[path + k, v]] : leaves(v, `${path}${k}.`)));
const placeholders = (text: string) => (text.match(/\{\w+\}/g) ?? []).sort();

it("both tables have the same keys and the same placeholders per key", () => {
  const english = new Map(leaves(en));
  const chinese = new Map(leaves(zhCN));
  expect([...chinese.keys()]).toEqual([...english.keys()]);
  for (const [key, text] of english) expect([key, placeholders(chinese.get(key)!)]).toEqual([key, placeholders(text)]);
  for (const [key, text] of chinese) expect([key, text.includes("Orvenna") && !text.includes("Orvenna Microphone")]).toEqual([key, false]);
});

it("picks the table by interface language and fills placeholders", () => {
  expect(dictionaryFor("zh-CN")).toBe(zhCN);
  expect(dictionaryFor("fr")).toBe(en);
  expect(t(en.live.summaryCopyLanguage, { language: "English" })).toBe("Copy English");
  expect(t("{ms} ms, {other}", { ms: 5 })).toBe("5 ms, {other}");
});
