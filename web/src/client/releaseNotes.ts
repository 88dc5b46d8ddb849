export interface UpdateLike {
  body?: unknown;
  rawJson?: unknown;
}

const NOTE_KEYS = ['body', 'notes', 'changelog', 'releaseNotes', 'release_notes', 'description'];

function extract(value: unknown, depth: number): string | null {
  if (typeof value === 'string') {
    const t = value.trim();
    if (t === '') return null;
    if (depth < 2 && (t.startsWith('{') || t.startsWith('['))) {
      try {
        const inner = extract(JSON.parse(t), depth + 1);
        if (inner) return inner;
      } catch {
        // plain text that happens to start with a bracket
      }
    }
    return t;
  }
  if (Array.isArray(value)) {
    const parts = value.map((v) => extract(v, depth + 1)).filter((v): v is string => !!v);
    return parts.length ? parts.join('\n') : null;
  }
  if (typeof value === 'object' && value !== null && depth < 2) {
    const o = value as Record<string, unknown>;
    for (const k of NOTE_KEYS) {
      const r = extract(o[k], depth + 1);
      if (r) return r;
    }
  }
  return null;
}

// The release notes of an update as plain text (never markup), or null.
export function releaseNotesText(update: UpdateLike | null | undefined): string | null {
  if (!update) return null;
  const entry = (update.rawJson ?? {}) as Record<string, unknown>;
  const candidates = [update.body, entry, entry.body, entry.notes, entry.changelog, entry.releaseNotes];
  for (const c of candidates) {
    const r = extract(c, 0);
    if (r) return r;
  }
  return null;
}

// Lines for the notes list: list markers stripped, empty lines dropped.
export function releaseNoteLines(text: string | null): string[] {
  if (!text) return [];
  return text
    .split(/\r?\n/)
    .map((l) => l.replace(/^\s*(?:[-*•]|\d+[.)])\s*/, '').trim())
    .filter((l) => l !== '');
}
