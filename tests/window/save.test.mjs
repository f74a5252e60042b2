// Saving a text through the real window's native save dialog. The driver
// cannot reach a native dialog, so the automation build fills it with the
// path in VANTOREL_TEST_SAVE_AS and accepts it once it is shown.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Window, makeUser, requireTools, startDisplay } from './window_driver.mjs';

let display;
before(async () => {
  requireTools();
  display = await startDisplay();
});
after(async () => { await display?.stop(); });

// A window whose save dialog is accepted with `answer` once it shows.
async function openAnswering(user, answer) {
  process.env.VANTOREL_TEST_SAVE_AS = answer;
  try {
    return await Window.open(display.display, user);
  } finally {
    delete process.env.VANTOREL_TEST_SAVE_AS;
  }
}

function save(window, options) {
  return window.asyncScript(`
    const done = arguments[arguments.length - 1];
    const options = arguments[0];
    if (options.repeat) options.text = options.text.repeat(options.repeat);
    window.vantorel.saveFile(options).then((value) => done({ value }), (reason) => done({ rejected: reason }));`,
  options);
}

test('Save… writes the text whole to the file chosen in the save dialog', async () => {
  const user = makeUser();
  const folder = join(user.root, 'saved');
  const target = join(folder, 'web.log');
  mkdirSync(folder);
  writeFileSync(target, 'an older log');
  const window = await openAnswering(user, target);
  try {
    const text = 'line 1\n<b>caf\u00e9 & "q"</b>\n\ufffd\n';
    assert.deepEqual(await save(window, { title: 'Save Log', suggestedName: 'web.log', text }), { value: target });
    assert.equal(readFileSync(target, 'utf8'), text);
    assert.deepEqual(readdirSync(folder), ['web.log'], 'no temporary file is left beside it');

    assert.deepEqual(await save(window, { title: 'Save Log', suggestedName: 'big.log', text: 'x', repeat: 64 * 1024 * 1024 + 1 }),
      { rejected: 'The text is too large to save: at most 64 MiB can be saved at once.' });
    assert.equal(readFileSync(target, 'utf8'), text);
  } finally {
    assert.deepEqual(await window.close(), { endedByItself: true, leftovers: [] });
    user.remove();
  }
});

test('Save… starts in the home folder', async () => {
  const user = makeUser();
  // A bare name: the dialog is accepted in the folder it opened in.
  const window = await openAnswering(user, 'started-here.log');
  try {
    const target = join(user.home, 'started-here.log');
    assert.deepEqual(await save(window, { title: 'Save Log', suggestedName: 'web.log', text: 'x\n' }), { value: target });
    assert.equal(readFileSync(target, 'utf8'), 'x\n');
  } finally {
    assert.deepEqual(await window.close(), { endedByItself: true, leftovers: [] });
    user.remove();
  }
});
