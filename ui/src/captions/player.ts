// One audio player for every line of the card: a line plays its own recording (for a source line,
// just the sentence's stretch of it), and a second click on the playing line stops it.

export interface AudioLike {
  src: string;
  currentTime: number;
  readonly duration: number;
  preload: string;
  play(): Promise<void>;
  pause(): void;
  removeAttribute(name: string): void;
  load(): void;
  addEventListener(type: string, listener: () => void): void;
}

export interface LineAudio {
  id: string;
  kind: "source" | "translated";
  path: string;
  startMs?: number | null;
  endMs?: number | null;
}

export type NowPlaying = { id: string; kind: "source" | "translated" } | null;

export interface LinePlayer {
  play(line: LineAudio, url: string): void;
  /** Stops and empties the player (the list was cleared). */
  reset(): void;
}

const END_SLACK_S = 0.05;

export function createLinePlayer(
  make: () => AudioLike,
  onChange: (playing: NowPlaying) => void,
  onError: (error: unknown) => void,
): LinePlayer {
  let audio: AudioLike | null = null;
  let playing: NowPlaying = null;
  let endMark: number | null = null;

  const set = (next: NowPlaying) => {
    playing = next;
    onChange(next);
  };
  const clear = () => {
    endMark = null;
    set(null);
  };

  function player(): AudioLike {
    if (audio) return audio;
    const a = make();
    a.preload = "auto";
    a.addEventListener("timeupdate", () => {
      if (endMark !== null && a.currentTime >= endMark) {
        a.pause();
        clear();
      }
    });
    a.addEventListener("ended", () => set(null));
    a.addEventListener("error", () => set(null));
    a.addEventListener("pause", () => {
      if (Number.isFinite(a.duration) && a.duration - a.currentTime <= END_SLACK_S) set(null);
    });
    audio = a;
    return a;
  }

  return {
    play(line, url) {
      const a = player();
      if (playing && playing.id === line.id && playing.kind === line.kind) {
        a.pause();
        clear();
        return;
      }
      a.pause();
      const ranged = line.kind === "source";
      a.src = url;
      a.currentTime = ranged && typeof line.startMs === "number" ? line.startMs / 1000 : 0;
      endMark = ranged && typeof line.endMs === "number" ? line.endMs / 1000 : null;
      set({ id: line.id, kind: line.kind });
      a.play().catch((e: unknown) => {
        onError(e);
        clear();
      });
    },
    reset() {
      if (!audio) return;
      audio.pause();
      audio.removeAttribute("src");
      audio.load();
      clear();
    },
  };
}
