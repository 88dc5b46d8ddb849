// Two real velmars, the controller's files page driven with the real pointer (xdotool on the
// controller's own X display) at the main window's default size, as a user drives it: a download
// by 下载, then an upload by 上传, each file arriving whole. Needs DISPLAY and a session bus with
// the fake desktop (scripts/with-desktop.sh); VELMAR names the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { run_in, screenshot, searchWindows, startXvfb, waitFor, withConnectedPair } from './velmar-driver.mjs';

const run = promisify(execFile);
const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');
const fileDigest = async (file) => digest(await readFile(file).catch(() => Buffer.alloc(0)));

// The window at its default size, and at its smallest, where the panes stack.
for (const size of [null, [900, 600]])
  test(
    `two velmars: on the files page${size ? ` of a window of ${size.join(' × ')}` : ''} a real pointer downloads by 下载 and then uploads by 上传, both files whole`,
    { timeout: 240000 },
    async () => {
      const controllerX = startXvfb();
      try {
        const display = `:${(await controllerX.line)[1]}`;
        const x = (...args) =>
          run('xdotool', args, { env: { ...process.env, DISPLAY: display } }).then((r) => r.stdout.trim());
        const hostFile = `host-${process.pid}.bin`;
        const localFile = `local-${process.pid}.bin`;
        const hostBytes = randomBytes(24 * 1024 * 1024);
        const localBytes = randomBytes(6 * 1024 * 1024 + 123);
        const prepare = async ({ host, controller }) => {
          controller.env.DISPLAY = display;
          await writeFile(path.join(host.dir, hostFile), hostBytes);
          await writeFile(path.join(controller.dir, localFile), localBytes);
        };
        await withConnectedPair(
          async ({ host, controller, wd, c, mainHandle }) => {
            // The main window in front again (there is no window manager to raise it on a click).
            await wd('POST', `/session/${c.sid}/window`, { handle: mainHandle });
            const main = await searchWindows(['--onlyvisible', '--name', '^Corvane$'], display);
            assert.equal(main.length, 1, `visible windows titled Corvane: ${main}`);
            // ... and given the keyboard focus, which a window manager would give on the first click.
            await x('windowraise', main[0]);
            await x('windowfocus', '--sync', main[0]);
            if (size) {
              await x('windowsize', '--sync', main[0], String(size[0]), String(size[1]));
              await waitFor(
                () => run_in(c.js, `return window.innerWidth === ${size[0]} && window.innerHeight === ${size[1]};`),
                'the window size',
                100,
              );
            }
            const tag = size ? `-${size.join('x')}` : '';
            const origin = async () => {
              const g = await x('getwindowgeometry', '--shell', main[0]);
              return { x: Number(g.match(/X=(-?\d+)/)[1]), y: Number(g.match(/Y=(-?\d+)/)[1]) };
            };
            // What lies over an element (the script body mark returns it): nothing at its centre, its
            // left edge and its upper quarter, or what is there instead.
            const covered = (mark) =>
              run_in(
                c.js,
                `const el = await (async () => { ${mark} })();
        el.scrollIntoView({ block: 'nearest' }); await new Promise((r) => setTimeout(r, 100));
        const b = el.getBoundingClientRect();
        for (const [px, py] of [[b.left + b.width / 2, b.top + b.height / 2], [b.left + 3, b.top + b.height / 2], [b.left + b.width / 2, b.top + b.height / 4]]) {
          const at = document.elementFromPoint(px, py);
          if (!el.contains(at)) return at ? at.outerHTML.slice(0, 160) : 'nothing';
        }
        return '';`,
              );
            const centre = (mark) =>
              run_in(
                c.js,
                `const el = await (async () => { ${mark} })();
        const b = el.getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`,
              );
            const moveTo = async (mark) => {
              const r = await centre(mark);
              const o = await origin();
              const [px, py] = [Math.round(o.x + r.x), Math.round(o.y + r.y)];
              // xdotool's --sync waits for a motion event, which a pointer already there never
              // sends (it waited about 15 s each time the field was clicked again).
              const at = await x('getmouselocation', '--shell');
              if (Number(at.match(/X=(-?\d+)/)[1]) !== px || Number(at.match(/Y=(-?\d+)/)[1]) !== py) {
                await x('mousemove', '--sync', String(px), String(py));
              }
              await new Promise((ok) => setTimeout(ok, 300));
            };
            // A press and a release of the real pointer at the centre of an element, scrolled into
            // view first as a user scrolls to what they want, with nothing lying over it.
            const clickOn = async (what, mark) => {
              assert.equal(await covered(mark), '', `${what}: something lies over it`);
              await moveTo(mark);
              assert.equal(await covered(mark), '', `${what}: something lies over it under the pointer`);
              await x('click', '1');
            };
            const row = (pane, name) =>
              `return (await waitEl('[data-pane="${pane}"] .remote-files-name', ${JSON.stringify(name)})).closest('.remote-files-entry');`;
            const button = (label) => `const b = await waitEl('.remote-files-actions button', ${JSON.stringify(label)});
        for (const end = Date.now() + 5000; b.disabled && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
        if (b.disabled) throw new Error(${JSON.stringify(label)} + ' stays disabled');
        return b;`;
            const taskDone = (name) =>
              run_in(
                c.js,
                `
        const until = Date.now() + 90000;
        for (;;) {
          const t = [...document.querySelectorAll('.remote-files-task')].find((e) => e.textContent.includes(${JSON.stringify(name)}));
          if (t && t.dataset.status !== 'pending') return t.dataset.status + ' ' + t.textContent;
          if (Date.now() > until) return t ? 'still ' + t.dataset.status : 'no task';
          await new Promise((r) => setTimeout(r, 100));
        }`,
              );

            await clickOn('the files page', `return await waitEl('.remote-nav-item', '文件中心');`);
            await run_in(c.js, `await waitEl('[data-view="files"]'); return 1;`);
            await run_in(
              c.js,
              `await waitText('[data-pane="remote"] .remote-files-path', (t) => t === '/'); return 1;`,
            );
            // The remote folder typed into its field and opened with Enter.
            // Typed again if a busy machine lost keys on the way, so that what is tested is the buttons.
            for (let attempt = 0; ; ++attempt) {
              await clickOn('the remote folder field', `return await waitEl('input[aria-label="远程目录路径"]');`);
              await x('key', 'ctrl+a', 'BackSpace');
              await x('type', '--delay', '20', host.dir);
              // The page takes the keys after xdotool has sent them: the field is read once it has
              // them all, or has stopped changing.
              const typed = await run_in(
                c.js,
                `
          const field = document.querySelector('input[aria-label="远程目录路径"]');
          for (let last = null, since = Date.now(); field.value !== ${JSON.stringify(host.dir)};) {
            if (field.value !== last) [last, since] = [field.value, Date.now()];
            else if (Date.now() - since > 2000) break;
            await new Promise((r) => setTimeout(r, 50));
          }
          return field.value;`,
              );
              if (typed === host.dir || attempt === 2) break;
            }
            await x('key', 'Return');
            await screenshot(display, `files-remote-folder${tag}`);
            await run_in(
              c.js,
              `await waitText('[data-pane="remote"] .remote-files-path', (t) => t === ${JSON.stringify(host.dir)}); return 1;`,
            );

            // The download: the host's file selected and 下载 clicked.
            await clickOn('the host file', row('remote', hostFile));
            await run_in(c.js, `await waitEl('.remote-files-actions span', '远程已选 1 项'); return 1;`);
            await clickOn('下载', button('下载'));
            assert.match(await taskDone(hostFile), /^completed /);
            assert.equal(
              await fileDigest(path.join(controller.dir, hostFile)),
              digest(hostBytes),
              'the downloaded file is whole',
            );

            // The hint of 下载, open while the pointer rests on 下载, lies off 上传 and never takes the
            // pointer (a hint left over a control swallows its click).
            const hint = await run_in(
              c.js,
              `
        const tip = await waitEl('.ant-tooltip:not(.ant-tooltip-hidden)', '从远程设备下载');
        const t = tip.getBoundingClientRect();
        const u = (await waitEl('.remote-files-actions button', '上传')).getBoundingClientRect();
        const at = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
        return { overUpload: !(t.bottom <= u.top || t.top >= u.bottom || t.right <= u.left || t.left >= u.right), takesPointer: tip.contains(at) };`,
            );
            assert.equal(hint.takesPointer, false, 'the hint of 下载 takes the pointer');
            // Stacked in their column at the default size, the buttons are where a hint above 下载 would lie.
            if (!size) assert.equal(hint.overUpload, false, 'the hint of 下载 lies over 上传');
            // The pointer goes on to 上传 before a local file is chosen: nothing lies over it.
            const upload = `return await waitEl('.remote-files-actions button', '上传');`;
            await moveTo(upload);
            assert.equal(await covered(upload), '', '上传 is covered');

            // The upload: the local file selected and 上传 clicked.
            await clickOn('the local file', row('local', localFile));
            await run_in(c.js, `await waitEl('.remote-files-actions span', '本地已选 1 项'); return 1;`);
            await screenshot(display, `files-before-upload${tag}`);
            // Both buttons whole inside their column, their labels not cut off.
            const room = await run_in(
              c.js,
              `
        const column = document.querySelector('.remote-files-actions').getBoundingClientRect();
        return [...document.querySelectorAll('.remote-files-actions button')].map((b) => {
          const r = b.getBoundingClientRect();
          // The text as drawn, which overflows its box when the button is too narrow.
          const text = document.createRange();
          text.selectNodeContents(b);
          const label = text.getBoundingClientRect();
          return b.textContent + ': ' + (r.left >= column.left && r.right <= column.right && label.left >= r.left && label.right <= r.right);
        }).join(', ');`,
            );
            assert.equal(room, '上传: true, 下载: true');
            await clickOn('上传', button('上传'));
            assert.match(await taskDone(localFile), /^completed /);
            assert.equal(
              await fileDigest(path.join(host.dir, localFile)),
              digest(localBytes),
              'the uploaded file is whole',
            );
            await screenshot(display, `files-after-upload${tag}`);
          },
          { prepare },
        );
      } finally {
        await controllerX.stop();
      }
    },
  );
