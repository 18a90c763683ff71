// The Meeting page's warning list and route issues. Both return the same object when nothing
// changed, so a screen can skip its re-render.
import type { ConnectionStatus } from "../app/commands";

export interface Notice {
  id: string;
  text: string;
  sentence?: "outgoing" | "incoming";
  count?: number;
}

const MAX_NOTICES = 20;
// Connection warnings repeat while a link is poor; counting them says how poor without flooding.
const COUNTED = /^Realtime (?:outgoing |incoming |translation tail )/;

export function addNotice(list: readonly Notice[], notice: Notice): readonly Notice[] {
  const index = list.findIndex((n) => n.text === notice.text);
  if (index >= 0) {
    if (!COUNTED.test(notice.text)) return list;
    const count = (list[index].count ?? 1) + 1;
    return [...list.slice(0, index), ...list.slice(index + 1), { ...notice, count }];
  }
  return [...list, notice].slice(-MAX_NOTICES);
}

export type RouteIssues = Readonly<Record<string, string>>;

export function setRouteIssue(map: RouteIssues, event: { source: string; error: string }): RouteIssues {
  if ((map[event.source] ?? "") === event.error) return map;
  const next = { ...map };
  if (event.error) next[event.source] = event.error;
  else delete next[event.source];
  return next;
}

/** Whether an event stamped with `generation` belongs to the bridge run now in progress. */
export const isRunningGeneration = (status: ConnectionStatus, generation: number): boolean =>
  status.phase === "running" && status.generation === generation;
