// The page's view of the host: the shapes shared by every transport.

/** JSON arguments of an invoke; keys are sent exactly as given. */
export type InvokeArgs = Record<string, unknown>;

/** An event as a listener receives it. */
export interface HostEvent<T = unknown> {
  event: string;
  /** Position of the event in this window's stream, counted from 1. */
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

/**
 * What a transport carries: invokes answered with a value or rejected with the core's text,
 * and the stream of events the core addresses to this window, in order.
 */
export interface Transport {
  readonly label: string;
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  /** Sets the one receiver of this window's events. */
  onEvent(receiver: (event: string, payload: unknown) => void): void;
  /** A URL through which the page can load a local file (scoped by the core). */
  fileUrl(path: string): string;
}

export interface Size {
  width: number;
  height: number;
}

export interface Position {
  x: number;
  y: number;
}

/** A window as the page may drive it: only the operations the windows are granted. */
export interface OvWindow {
  readonly label: string;
  innerSize(): Promise<Size>;
  outerPosition(): Promise<Position>;
  scaleFactor(): Promise<number>;
  setSize(width: number, height: number): Promise<void>;
  setMinSize(width: number, height: number): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  setResizable(resizable: boolean): Promise<void>;
  setTitle(title: string): Promise<void>;
  show(): Promise<void>;
  hide(): Promise<void>;
  setFocus(): Promise<void>;
  isVisible(): Promise<boolean>;
  startDragging(): Promise<void>;
}

/** One key-value store file, shared by both windows through the core. */
export interface OvStore {
  readonly path: string;
  /** `undefined` when the key is absent. */
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  /** The durability point: rejects when the file could not be written. */
  save(): Promise<void>;
}

export type LogLevel = "error" | "warn" | "info" | "debug" | "trace";

export interface OvLog {
  error(message: string): Promise<void>;
  warn(message: string): Promise<void>;
  info(message: string): Promise<void>;
  debug(message: string): Promise<void>;
}

export interface Platform {
  /** This window's label, known before anything renders. */
  readonly label: string;
  invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  /** To every window, the sender included. */
  emit(event: string, payload?: unknown): Promise<void>;
  /** To one window; resolves even when that window is not open. */
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  currentWindow(): OvWindow;
  windowByLabel(label: string): Promise<OvWindow | null>;
  store: { load(path: string): Promise<OvStore> };
  log: OvLog;
  fileUrl(path: string): string;
}
