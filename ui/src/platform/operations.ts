// The framework and plugin operations as operations.json writes them down once for the page, the
// mock host and the core's router tests. The checks here are what keeps the three from drifting:
// a call the file does not describe fails in the Vitest suite the way it would fail in the core.
import contract from "./operations.json";

export type ValueType =
  | "string"
  | "number"
  | "boolean"
  | "object"
  | "array"
  | "string[]"
  | "any"
  | "null"
  | "size"
  | "position";

export interface Operation {
  /** Argument name to type; a trailing "?" marks one that may be left out. */
  args: Record<string, string>;
  /** The result's type; a trailing "?" lets it be null. */
  result: string;
}

export const OPERATIONS: Readonly<Record<string, Operation>> = contract.operations;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Whether `value` has the type `type` (a trailing "?" also admits null and undefined). */
export function hasType(value: unknown, type: string): boolean {
  if (type.endsWith("?")) return value === null || value === undefined || hasType(value, type.slice(0, -1));
  switch (type as ValueType) {
    case "string":
      return typeof value === "string";
    case "number":
      return typeof value === "number";
    case "boolean":
      return typeof value === "boolean";
    case "object":
      return isObject(value);
    case "array":
      return Array.isArray(value);
    case "string[]":
      return Array.isArray(value) && value.every((v) => typeof v === "string");
    case "any":
      return true;
    case "null":
      return value === null || value === undefined;
    case "size":
      return isObject(value) && typeof value.width === "number" && typeof value.height === "number";
    case "position":
      return isObject(value) && typeof value.x === "number" && typeof value.y === "number";
  }
  throw new Error(`unknown type ${type} in operations.json`);
}

/**
 * Why a call of `cmd` ("plugin:window.set_title") with `args` does not fit the file, or null when
 * it does: an unknown operation, an argument it does not take, a required one left out, or a
 * value of the wrong type.
 */
export function callMismatch(cmd: string, args: Record<string, unknown>): string | null {
  const op = OPERATIONS[cmd.replace(/^plugin:/, "")];
  if (!cmd.startsWith("plugin:") || !op) return `${cmd} is not a framework operation`;
  for (const key of Object.keys(args)) {
    if (!(key in op.args)) return `${cmd} takes no argument \`${key}\``;
  }
  for (const [key, type] of Object.entries(op.args)) {
    const present = key in args && args[key] !== undefined;
    if (!present && !type.endsWith("?")) return `${cmd} needs the argument \`${key}\``;
    if (present && !hasType(args[key], type)) return `${cmd}: \`${key}\` is not a ${type.replace(/\?$/, "")}`;
  }
  return null;
}
