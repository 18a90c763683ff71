// The Meeting page's smaller controls: the sound source picker, the microphone switch and the
// typed-text composer.
import { useEffect, useRef, useState } from "react";
import { bridgeSayPhrase, bridgeSpeakText, type MicMode } from "../app/commands";
import type { Dictionary } from "../i18n";
import { parseQuickPhrase, type Settings } from "../settings/record";
import { groupSources, ROOM_MICROPHONE, sourceName, type AudioApplication } from "./sources";

/** Closes a popup on a press outside it or Escape, giving focus back to its button. */
function useDismiss(
  open: boolean,
  close: () => void,
  panel: React.RefObject<HTMLElement | null>,
  trigger: React.RefObject<HTMLElement | null>,
) {
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!panel.current?.contains(target) && !trigger.current?.contains(target)) close();
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      close();
      trigger.current?.focus();
    };
    document.addEventListener("pointerdown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("pointerdown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [open, close, panel, trigger]);
}

export interface SourcePickerProps {
  dict: Dictionary;
  applications: readonly AudioApplication[];
  chosen: string;
  enabled: boolean;
  onPick(id: string): void;
  onRefresh(): void;
}

export function SourcePicker({ dict, applications, chosen, enabled, onPick, onRefresh }: SourcePickerProps) {
  const live = dict.live;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const panel = useRef<HTMLDivElement | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const close = () => setOpen(false);
  useDismiss(open, close, panel, button);

  const running = applications.some((a) => a.bundleId === chosen);
  const chosenApp = applications.find((a) => a.bundleId === chosen);
  const name = !chosen
    ? dict.settings.pickApplication
    : chosen === ROOM_MICROPHONE
      ? live.sourceApps.roomMicrophone
      : sourceName(applications, chosen);
  const groups = groupSources(applications, chosen, search);

  const pick = (id: string) => {
    onPick(id);
    setOpen(false);
    button.current?.focus();
  };
  const entry = (app: AudioApplication) => (
    <li key={app.bundleId}>
      <button
        type="button"
        role="option"
        aria-selected={app.bundleId === chosen}
        className="source-entry"
        data-bundle-id={app.bundleId}
        onClick={() => pick(app.bundleId)}
      >
        <SourceIcon app={app} />
        <span>{app.bundleId === ROOM_MICROPHONE ? live.sourceApps.roomMicrophone : app.name}</span>
      </button>
    </li>
  );
  const group = (title: string, apps: AudioApplication[]) =>
    apps.length > 0 && (
      <div className="source-group" role="group" aria-label={title}>
        <h4>{title}</h4>
        <ul>{apps.map(entry)}</ul>
      </div>
    );
  const regular = applications.filter((a) => a.bundleId !== ROOM_MICROPHONE);

  return (
    <span
      className="popover-anchor source-picker"
      onBlur={(e) => {
        if (open && !e.currentTarget.contains(e.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <button
        ref={button}
        type="button"
        className="source-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={!enabled}
        data-testid="source-picker"
        onClick={() => setOpen((o) => !o)}
      >
        {chosen && <SourceIcon app={chosenApp ?? { bundleId: chosen, name }} />}
        <span className="source-name">{name}</span>
        {chosen && !running && chosen !== ROOM_MICROPHONE && (
          <span className="source-closed"> · {dict.settings.applicationClosed}</span>
        )}
      </button>
      {open && (
        <div ref={panel} className="panel-pop source-panel">
          <div className="source-panel-head">
            <h3>{live.sourceApps.open}</h3>
            <button type="button" onClick={onRefresh}>
              {live.sourceApps.refresh}
            </button>
          </div>
          <div role="listbox" aria-label={live.sourceApps.open}>
            {groups.room && <ul>{entry(groups.room)}</ul>}
            {chosen && !running && chosen !== ROOM_MICROPHONE && (
              <p className="source-closed-line">
                {name} · {dict.settings.applicationClosed}
              </p>
            )}
            {group(live.sourceApps.current, groups.selected)}
            {group(live.sourceApps.meetings, groups.meetings)}
            {group(live.sourceApps.browsers, groups.browsers)}
            {groups.otherCount > 0 && (
              <div className="source-group" role="group" aria-label={live.sourceApps.other}>
                <h4>{live.sourceApps.other}</h4>
                <input
                  type="search"
                  placeholder={live.sourceApps.search}
                  aria-label={live.sourceApps.search}
                  value={search}
                  onChange={(e) => setSearch(e.target.value)}
                />
                {groups.other.length > 0 ? <ul>{groups.other.map(entry)}</ul> : <p>{live.sourceApps.noMatches}</p>}
              </div>
            )}
            {regular.length === 0 && <p>{live.sourceApps.empty}</p>}
          </div>
        </div>
      )}
    </span>
  );
}

function SourceIcon({ app }: { app: AudioApplication }) {
  if (app.icon) return <img className="source-icon" src={app.icon} alt="" />;
  return (
    <span className="source-icon glyph" aria-hidden="true">
      {app.bundleId === ROOM_MICROPHONE ? "🎙" : "▣"}
    </span>
  );
}

export interface MicSwitchProps {
  dict: Dictionary;
  mode: MicMode;
  disabled: boolean;
  pending: boolean;
  onChoose(mode: MicMode): void;
}

const MODES: MicMode[] = ["mute", "original", "translate"];

export function MicSwitch({ dict, mode, disabled, pending, onChoose }: MicSwitchProps) {
  const live = dict.live;
  const titles: Record<MicMode, string> = {
    mute: live.micMuteTitle,
    original: live.micOriginalTitle,
    translate: live.micTranslateTitle,
  };
  return (
    <div className="mic-switch" role="radiogroup" aria-label={live.micLabel} data-testid="mic-switch">
      {MODES.map((m) => (
        <button
          key={m}
          type="button"
          role="radio"
          aria-checked={mode === m}
          className={mode === m ? "selected" : undefined}
          title={titles[m]}
          data-mode={m}
          disabled={disabled || pending}
          onClick={() => onChoose(m)}
        >
          {live.mic[m]}
        </button>
      ))}
    </div>
  );
}

export interface SpeechComposerProps {
  dict: Dictionary;
  settings: Settings;
  /** A failure that the page shows only if the same bridge still runs. */
  onFailure(error: unknown): void;
}

export function SpeechComposer({ dict, settings, onFailure }: SpeechComposerProps) {
  const live = dict.live;
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const panel = useRef<HTMLDivElement | null>(null);
  const toggle = useRef<HTMLButtonElement | null>(null);
  const input = useRef<HTMLInputElement | null>(null);
  const close = () => setOpen(false);
  useDismiss(open, close, panel, toggle);
  useEffect(() => {
    if (open) input.current?.focus();
  }, [open]);

  const phrases = settings.quickPhrases.map(parseQuickPhrase).filter((p): p is { label: string; text: string } => !!p);
  const say = () => {
    const trimmed = text.trim();
    if (!trimmed) return;
    setText("");
    bridgeSpeakText(trimmed).catch(onFailure);
  };

  return (
    <span className="popover-anchor composer">
      <button ref={toggle} type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {live.typeToSpeakTitle}
      </button>
      {open && (
        <div ref={panel} className="panel-pop composer-panel">
          <button type="button" className="icon close" aria-label={live.closeTypeToSpeak} title={live.closeTypeToSpeak} onClick={close}>
            ×
          </button>
          {phrases.length > 0 && (
            <div className="phrases">
              {phrases.map((p, i) => (
                <button
                  key={`${i}-${p.label}`}
                  type="button"
                  title={p.text}
                  onClick={() => bridgeSayPhrase(p.label, p.text).catch(onFailure)}
                >
                  {p.label}
                </button>
              ))}
            </div>
          )}
          <div className="composer-input">
            <input
              ref={input}
              type="text"
              value={text}
              placeholder={live.typeToSpeakPlaceholder}
              spellCheck={false}
              autoComplete="off"
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  say();
                }
              }}
            />
            <button type="button" disabled={!text.trim()} onClick={say}>
              {live.typeToSpeakSend}
            </button>
          </div>
        </div>
      )}
    </span>
  );
}
