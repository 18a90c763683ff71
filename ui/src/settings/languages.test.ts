import { LANGUAGES, languageDisplayName, languageLabel, languageOptionLabel } from "./languages";

it("holds 57 languages with their native names", () => {
  expect(LANGUAGES).toHaveLength(57);
  expect(LANGUAGES.find((l) => l.code === "id")?.nativeLabel).toBe("Bahasa Indonesia");
  expect(LANGUAGES.at(-1)).toEqual({ code: "mi", label: "Maori", nativeLabel: "Māori" });
});

it.each([
  ["ja", "en", "Japanese · 日本語"],
  ["en", "en", "English"],
  ["en", "zh-CN", "英语 · English"],
  ["zh", "zh-CN", "中文"],
  ["ko", "zh-CN", "Korean · 한국어"],
  ["xx", "en", "xx"],
])("option label of %s in %s", (code, locale, label) => {
  expect(languageOptionLabel(code, locale)).toBe(label);
});

it("display names and labels of unknown codes", () => {
  expect(languageDisplayName("", "en")).toBeNull();
  expect(languageDisplayName("xx", "zh-CN")).toBeNull();
  expect(languageLabel("xx")).toBe("xx");
});
