import { readFileSync } from "node:fs";
import { join } from "node:path";
import tokens from "../../public/design-tokens.json";

// Each token group's CSS variables share one prefix; colours and sizes use their bare names.
const PREFIX: Record<string, string> = {
  color: "",
  fs: "fs-",
  radius: "radius-",
  space: "space-",
  font: "font-",
  shadow: "shadow-",
  size: "",
};

it("the stylesheet's root variables are exactly the design tokens", () => {
  const css = readFileSync(join(__dirname, "..", "styles.css"), "utf8");
  const root = /:root\s*\{([^}]*)\}/.exec(css)![1];
  const variables = Object.fromEntries([...root.matchAll(/--([\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
  const fromTokens = Object.fromEntries(
    Object.entries(tokens)
      .filter(([group]) => !group.startsWith("$"))
      .flatMap(([group, entries]) => {
        expect(Object.keys(PREFIX)).toContain(group);
        return Object.entries(entries as Record<string, { $value: string }>).map(([name, token]) => [
          PREFIX[group] + name,
          token.$value,
        ]);
      }),
  );
  expect(variables).toEqual(fromTokens);
  // The overlay window reads its corner radius from this entry.
  expect(tokens.radius.base.$value).toBe("14px");
});
