// Two controllers ask one host at once, with real velmars through a local rendezvous server: the
// person at the host sees every request, the first one let in takes the host, and the other reads
// that the host is busy; a password holder gets in while another's card is up. Needs DISPLAY and
// a session bus with the fake desktop (scripts/with-desktop.sh); VELMAR names the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cardsUp,
  closeSessionWindow,
  connectFromHome,
  readHostCard,
  run_in,
  screenshot,
  sessionWindow,
  waitFor,
  withThreeVelmars,
} from './velmar-driver.mjs';

const BUSY = '被控端正在进行其他远程会话，请稍后再试';

// 接受 on the card of the device whose code is shown; the cards may come in either order.
const acceptCardOf = (js, code) =>
  run_in(
    js,
    `const text = ${JSON.stringify(`${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}`)};
    const card = [...document.querySelectorAll('.host-request-card')].find((c) => c.textContent.includes(text));
    if (!card) return null;
    card.querySelector('.host-accept').click();
    return 1;`,
  );
const dockPill = (js) => run_in(js, `return (await waitEl('.host-dock-pill')).textContent;`);
const toasts = (side) =>
  run_in(side.js, `return [...document.querySelectorAll('.ant-message-notice')].map((n) => n.textContent);`);
// Every toast the window shows from now on, kept: on a busy machine a toast can come and go
// between two looks.
const keepToasts = async (wd, side, main) => {
  await wd('POST', `/session/${side.sid}/window`, { handle: main });
  await run_in(
    side.js,
    `window.__seenToasts = [];
    const note = () => document.querySelectorAll('.ant-message-notice').forEach((n) => window.__seenToasts.push(n.textContent));
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
    return 1;`,
  );
};
const toldBusy = async (wd, side, main) => {
  await wd('POST', `/session/${side.sid}/window`, { handle: main });
  const seen = await run_in(side.js, `return window.__seenToasts ?? [];`);
  return [...seen, ...(await toasts(side))].some((t) => t.includes(BUSY));
};

test(
  'three velmars: two ask one host at once; both cards are shown, the one accepted gets in, the other is told the host is busy; then a password gets in while a card is up',
  { timeout: 360000 },
  async () => {
    assert.ok(process.env.VELMAR, 'VELMAR must name the program');
    // The second controller is a velmar of its own, on a display of its own.
    await withThreeVelmars(
      async ({ pair, wd, hostWd, h, c, third }) => {
        const { home: secondHome, wd: wd2, side: c2 } = third;
        const card = await readHostCard(h.js);
        const firstCode = (await readHostCard(c.js)).code;
        const main1 = await wd('GET', `/session/${c.sid}/window`);
        const hostMain = await hostWd('GET', `/session/${h.sid}/window`);
        const main2 = await wd2('GET', `/session/${c2.sid}/window`);

        // Both ask, a person's pause apart: the host's person sees both requests.
        await connectFromHome(wd, c, card.code, '', pair.host);
        await waitFor(async () => (await cardsUp(hostWd, h)) === 1, 'the first card', 600);
        await new Promise((r) => setTimeout(r, 1500));
        await connectFromHome(wd2, c2, card.code, '', pair.host);
        await waitFor(async () => (await cardsUp(hostWd, h)) === 2, 'the second card beside the first', 600);
        await screenshot(pair.hostDisplay, 'door-two-requests');

        // 接受 on the first card: its controller gets the session, the other card comes down
        // and its controller reads why.
        await keepToasts(wd2, c2, main2);
        assert.equal(await acceptCardOf(h.js, firstCode), 1, "the first controller's card");
        const first = await sessionWindow(wd, c, 600);
        await waitFor(async () => (await cardsUp(hostWd, h)) === 0, 'the other card to come down', 600);
        await waitFor(() => toldBusy(wd2, c2, main2), 'the second controller told the host is busy', 600);
        await screenshot(secondHome.display, 'door-told-busy');
        await closeSessionWindow(wd, c, first);

        // The second controller asks again, its card up; the first comes with the password
        // and is let in while the card waits.
        await connectFromHome(wd2, c2, card.code, '', pair.host);
        await waitFor(async () => (await cardsUp(hostWd, h)) === 1, 'the card of the second request', 600);
        // The code the host's card shows now (an approval used none of it).
        await hostWd('POST', `/session/${h.sid}/window`, { handle: hostMain });
        const otp = (
          await run_in(
            h.js,
            `return await waitText('[data-testid="one-time-password"]', (x) => /^\\d{6}$/.test(x.trim()));`,
          )
        ).trim();
        await wd('POST', `/session/${c.sid}/window`, { handle: main1 });
        const asked = Date.now();
        await connectFromHome(wd, c, card.code, otp, pair.host);
        const second = await sessionWindow(wd, c, 600);
        console.log(`the password holder's picture ${Date.now() - asked} ms after its connect, a card up meanwhile`);
        await waitFor(async () => (await cardsUp(hostWd, h)) === 0, 'the card to come down', 600);
        await waitFor(() => toldBusy(wd2, c2, main2), 'the asker told the host is busy', 600);
        await closeSessionWindow(wd, c, second);
      },
      { still: true },
    );
  },
);
