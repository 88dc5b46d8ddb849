// The icon workbench page: filters, cards, the inspector with the SVG source, copy and download.
import './workbench.css';
import { filterVariants, type Category, type Variant } from './variants';

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const gallery = $('wb-gallery');
const count = $('wb-count');
const nameEl = $('wb-name');
const styleEl = $('wb-style');
const preview = $('wb-preview');
const source = $<HTMLTextAreaElement>('wb-source');
const copyButton = $<HTMLButtonElement>('wb-copy');
const downloadButton = $<HTMLButtonElement>('wb-download');
const toastEl = $('wb-toast');

let filter: 'all' | Category = 'all';
let selected: Variant | null = null;
let toastTimer: ReturnType<typeof setTimeout> | undefined;

function toast(text: string) {
  toastEl.textContent = text;
  toastEl.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastEl.hidden = true;
  }, 1800);
}

// Our own markup, parsed rather than assigned as HTML text.
function svgNode(svg: string): Node {
  return document.importNode(new DOMParser().parseFromString(svg, 'image/svg+xml').documentElement, true);
}

function select(v: Variant) {
  selected = v;
  nameEl.textContent = v.name;
  styleEl.textContent = v.style;
  preview.replaceChildren(svgNode(v.svg));
  source.value = v.svg;
  copyButton.disabled = false;
  downloadButton.disabled = false;
  for (const card of gallery.querySelectorAll<HTMLElement>('.wb-card'))
    card.classList.toggle('selected', card.dataset.id === v.id);
}

function draw() {
  const shown = filterVariants(filter);
  count.textContent = `${shown.length} 个方案`;
  gallery.replaceChildren(
    ...shown.map((v) => {
      const card = document.createElement('button');
      card.type = 'button';
      card.className = `wb-card${selected?.id === v.id ? ' selected' : ''}`;
      card.dataset.id = v.id;
      const icon = document.createElement('div');
      icon.className = 'wb-card-icon';
      icon.append(svgNode(v.svg));
      const name = document.createElement('div');
      name.className = 'wb-card-name';
      name.textContent = v.name;
      const style = document.createElement('div');
      style.className = 'wb-card-style';
      style.textContent = v.style;
      const badge = document.createElement('span');
      badge.className = 'wb-badge';
      badge.textContent = '选择';
      card.append(icon, name, style, badge);
      card.addEventListener('click', () => select(v));
      return card;
    }),
  );
}

for (const b of document.querySelectorAll<HTMLButtonElement>('.wb-filter')) {
  b.addEventListener('click', () => {
    filter = b.dataset.filter as typeof filter;
    for (const o of document.querySelectorAll('.wb-filter')) o.classList.toggle('active', o === b);
    draw();
  });
}
$('wb-theme').addEventListener('click', () => {
  const root = document.documentElement;
  root.dataset.theme = root.dataset.theme === 'dark' ? 'light' : 'dark';
});
copyButton.addEventListener('click', async () => {
  if (!selected) return;
  try {
    await navigator.clipboard.writeText(selected.svg);
    toast('SVG 已复制');
  } catch {
    source.focus();
    source.select();
    toast('请手动复制选中的源码');
  }
});
downloadButton.addEventListener('click', () => {
  if (!selected) return;
  const url = URL.createObjectURL(new Blob([selected.svg], { type: 'image/svg+xml;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = `corvane-${selected.id}.svg`;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  toast('SVG 已下载');
});

draw();
select(filterVariants('all')[0]);
