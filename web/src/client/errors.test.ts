import { describe, expect, it } from 'vitest';
import { normalizeCommandError } from './errors';
import { releaseNoteLines, releaseNotesText } from './releaseNotes';
import { updaterConfigView } from './updaterConfig';

const UNKNOWN = '发生未知错误，请查看应用日志';

describe('normalizeCommandError', () => {
  it.each([
    ['a command error', { code: 'NOT_FOUND', message: '未找到: x' }, { code: 'NOT_FOUND', message: '未找到: x' }],
    ['a message only', { message: 'm' }, { code: 'UNKNOWN', message: 'm' }],
    ['an empty code', { code: '', message: 'm' }, { code: 'UNKNOWN', message: 'm' }],
    ['a message of spaces', { code: 'X', message: '   ' }, { code: 'UNKNOWN', message: UNKNOWN }],
    ['a message kept untrimmed', { code: 'X', message: ' m ' }, { code: 'X', message: ' m ' }],
    [
      'an error member',
      { error: { code: 'SESSION_BUSY', message: 'busy' } },
      { code: 'SESSION_BUSY', message: 'busy' },
    ],
    ['a cause member', { cause: 'plain text' }, { code: 'UNKNOWN', message: 'plain text' }],
    ['JSON text of an error', '{"code":"INPUT_REJECTED","message":"no"}', { code: 'INPUT_REJECTED', message: 'no' }],
    ['the shell refusal text', 'command nope not found', { code: 'UNKNOWN', message: 'command nope not found' }],
    ['a number', 42, { code: 'UNKNOWN', message: '42' }],
    ['null', null, { code: 'UNKNOWN', message: 'null' }],
    ['undefined', undefined, { code: 'UNKNOWN', message: 'undefined' }],
    ['an Error', new Error('boom'), { code: 'UNKNOWN', message: 'boom' }],
  ])('%s', (_name, value, expected) => {
    expect(normalizeCommandError(value)).toEqual(expected);
  });
});

describe('releaseNotesText', () => {
  it.each([
    ['body wins over rawJson', { body: 'b', rawJson: { notes: 'n' } }, 'b'],
    ['notes list, empty middle', { rawJson: { notes: ['one', ' ', 'three'] } }, 'one\nthree'],
    ['JSON text body with a description', { body: '{"description":"d"}' }, 'd'],
    ['changelog in rawJson', { rawJson: { changelog: ' c ' } }, 'c'],
    ['nothing usable', { body: '  ', rawJson: { other: 'x' } }, null],
    ['deep objects stop at depth 2', { rawJson: { notes: { body: { body: { body: 'x' } } } } }, null],
    ['text that only looks like JSON', { body: '[not json' }, '[not json'],
  ])('%s', (_name, update, expected) => {
    expect(releaseNotesText(update)).toEqual(expected);
  });
  it('no update gives nothing', () => expect(releaseNotesText(null)).toBeNull());
  it('list markers go and empty lines are dropped', () => {
    expect(releaseNoteLines('1. 修复连接\n- 提升画质\n\n')).toEqual(['修复连接', '提升画质']);
    expect(releaseNoteLines('  * a\n• b\n2) c')).toEqual(['a', 'b', 'c']);
  });
});

describe('updaterConfigView', () => {
  const key = 'dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=';
  const real = 'https://updates.corvane.test/update.json';
  it.each([
    ['both set', [real], key, true, true],
    ['empty settings', [], '', false, false],
    ['example endpoint', ['https://example.com/update.json'], key, false, true],
    ['invalid domain', ['https://x.example.invalid/u.json'], key, false, true],
    ['angle placeholder', ['<endpoint>'], key, false, true],
    ['YOUR_ key', [real], 'YOUR_PUBLIC_KEY', true, false],
    ['change_me key any case', [real], 'change_me', true, false],
    ['only the first endpoint counts', ['', real], key, false, true],
    ['endpoints not a list', real, key, false, true],
    ['key not a text', [real], 7, true, false],
  ])('%s', (_name, endpoints, pubkey, endpointConfigured, publicKeyConfigured) => {
    const view = updaterConfigView({ endpoints, pubkey });
    expect(view.endpointConfigured).toBe(endpointConfigured);
    expect(view.publicKeyConfigured).toBe(publicKeyConfigured);
    expect(view.enabled).toBe(endpointConfigured && publicKeyConfigured);
    if (!view.enabled) expect(view.reason).toBe('自动更新未启用：CMakeCache.txt 缺少有效的 endpoint 或签名公钥。');
  });
});
