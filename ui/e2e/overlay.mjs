// End-to-end checks of the caption overlay working with the main window on `orvenna --browser`:
// captions from the core, the strip preferences shared through the store, and the overlay's own
// window (fold, shareable, drag) as the core records it in /test/windows.

async function waitFor(page, predicate, arg, what, timeout = 10_000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout, polling: 50 });
  } catch {
    throw new Error(`timed out waiting for ${what}`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function overlayChecks({ main, overlay, coreEmit, testWindows, readSettings, check, expectEqual }) {
  const overlayRecord = async () => (await testWindows()).find((w) => w.label === "overlay");
  const toolbarShown = () => overlay.evaluate(() => document.querySelector('[data-testid="overlay-toolbar"]').classList.contains("shown"));
  const showToolbar = async () => {
    const box = await overlay.locator('[data-testid="caption-overlay"]').boundingBox();
    await overlay.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await overlay.mouse.move(box.x + box.width / 2 + 1, box.y + box.height / 2);
    await waitFor(overlay, () => document.querySelector('[data-testid="overlay-toolbar"]').classList.contains("shown"), null, "the toolbar");
  };

  await check("overlay: the page reads the status and answers the relay", async () => {
    await waitFor(overlay, () => document.querySelector('[data-testid="caption-overlay"]')?.dataset.phase === "idle", null, "the idle phase");
    await waitFor(overlay, () => document.querySelector('[data-testid="caption-overlay"]')?.dataset.relay === "ready", null, "the snapshot from main");
    const label = await overlay.locator('[data-testid="overlay-connection"]').textContent();
    if (!label) throw new Error("the connection button has no label");
  });

  await check("overlay: a pointer report inside the toolbar shows it, and it hides 2 s later", async () => {
    if (await toolbarShown()) throw new Error("the toolbar shows before any pointer");
    await coreEmit("overlay-pointer", { inside: true, x: 0.5, y: 0.01 }, "overlay");
    await waitFor(overlay, () => document.querySelector('[data-testid="overlay-toolbar"]').classList.contains("shown"), null, "the toolbar");
    await sleep(1500);
    expectEqual(await toolbarShown(), true, "held over the toolbar");
    await coreEmit("overlay-pointer", { inside: true, x: 0.5, y: 0.9 }, "overlay");
    await sleep(1500);
    expectEqual(await toolbarShown(), true, "1.5 s after the last report inside");
    await waitFor(overlay, () => !document.querySelector('[data-testid="overlay-toolbar"]').classList.contains("shown"), null, "the hide", 2000);
  });

  await check("overlay: captions from the core show in both windows; Clear this window empties only the overlay", async () => {
    const row = {
      id: "e2e-overlay-1",
      direction: "incoming",
      phase: "tts",
      sourceText: "Overlay check sentence",
      translatedText: "Phrase de contrôle",
      at: Date.now(),
    };
    await coreEmit("caption", row);
    // textContent: the main window may be showing its Settings page, with the captions card behind it.
    for (const page of [main, overlay]) await waitFor(page, (t) => document.body.textContent.includes(t), row.translatedText, "the caption");
    await showToolbar();
    await overlay.getByRole("button", { name: /^(Clear this window and keep the main transcript|清空此窗口，保留主窗口记录)$/ }).click();
    await waitFor(overlay, (t) => !document.body.textContent.includes(t), row.translatedText, "the overlay cleared");
    expectEqual(await main.evaluate((t) => document.body.textContent.includes(t), row.translatedText), true, "main keeps it");
  });

  await check("overlay: a strip change reaches the store and the main window", async () => {
    await main.evaluate(async () => {
      window.__stripChanges = [];
      await window.__ovPlatform.listen("caption-strip-changed", (e) => window.__stripChanges.push(e.payload));
    });
    await showToolbar();
    await overlay.locator('select[name="overlay-display"]').selectOption("translation");
    await waitFor(main, () => window.__stripChanges.length > 0, null, "the change in main");
    const [change] = await main.evaluate(() => window.__stripChanges);
    expectEqual([change.strip.display, change.source], ["translation", "overlay:1"], "change");
    expectEqual(readSettings()["caption-strip"]?.display, "translation", "stored");
  });

  await check("overlay: fold gives a chip with the same right edge; unfold restores the size", async () => {
    const before = await overlayRecord();
    const right = (r) => (r.position?.x ?? 0) + r.size.width;
    await showToolbar();
    await overlay.getByRole("button", { name: /^(Fold into a status chip|收起为状态标签)$/ }).click();
    await waitFor(overlay, () => document.querySelector('[data-testid="overlay-chip"]') !== null, null, "the chip");
    let folded;
    for (let i = 0; i < 40; i++) {
      folded = await overlayRecord();
      if (folded.size.width < before.size.width) break;
      await sleep(50);
    }
    if (!(folded.size.width >= 52 && folded.size.height >= 52)) throw new Error(`chip ${JSON.stringify(folded.size)}`);
    expectEqual([folded.minSize, folded.resizable, right(folded)], [{ width: 52, height: 52 }, false, right(before)], "folded");
    await overlay.getByRole("button", { name: /^(Unfold captions|展开字幕)$/ }).click();
    await waitFor(overlay, () => document.querySelector('[data-testid="overlay-chip"]') === null, null, "unfolded");
    await sleep(200);
    const after = await overlayRecord();
    expectEqual([after.size, after.resizable, right(after)], [before.size, true, right(before)], "unfolded");
  });

  await check("overlay: shareable on and off flips decorations, always on top and skip taskbar", async () => {
    const flags = (r) => [r.decorations, r.alwaysOnTop, r.skipTaskbar];
    const before = flags(await overlayRecord());
    await showToolbar();
    await overlay.getByRole("button", { name: /^(Make shareable in meeting apps \(unpins window\)|可在会议应用中共享（取消置顶）)$/ }).click();
    await waitFor(overlay, () => document.querySelector(".overlay.shareable") !== null, null, "shareable");
    const on = flags(await overlayRecord());
    await showToolbar();
    await overlay.locator("button.soft").click();
    await waitFor(overlay, () => document.querySelector(".overlay.shareable") === null, null, "pinned again");
    const off = flags(await overlayRecord());
    expectEqual([before, on, off], [[false, true, true], [true, false, false], [false, true, true]], "flags");
  });

  await check("overlay: a 4 px mouse drag asks for one native drag, a touch drag none", async () => {
    // The window system moves only a shown window.
    await overlay.evaluate(() => window.__ovPlatform.currentWindow().show());
    const drags = async () => (await overlayRecord()).drags;
    const start = await drags();
    await showToolbar();
    // A point of the toolbar that is no control: just left of the window buttons.
    const at = await overlay.evaluate(() => {
      const group = document.querySelector(".overlay-window-buttons").getBoundingClientRect();
      return { x: group.left - 3, y: group.top + group.height / 2 };
    });
    await overlay.mouse.move(at.x, at.y);
    await overlay.mouse.down();
    await overlay.mouse.move(at.x + 2, at.y);
    await overlay.mouse.move(at.x + 5, at.y);
    await overlay.mouse.up();
    for (let i = 0; i < 40 && (await drags()) === start; i++) await sleep(50);
    expectEqual((await drags()) - start, 1, "mouse drag");

    await overlay.evaluate(({ x, y }) => {
      const target = document.elementFromPoint(x, y);
      const fire = (type, dx, buttons) =>
        target.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 7, pointerType: "touch", isPrimary: true,
          button: 0, buttons, clientX: x + dx, clientY: y, screenX: x + dx, screenY: y }));
      fire("pointerdown", 0, 1);
      fire("pointermove", 10, 1);
      fire("pointerup", 10, 0);
    }, at);
    await sleep(300);
    expectEqual((await drags()) - start, 1, "after a touch drag");
  });
}
