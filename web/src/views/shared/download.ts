// Saves a generated file through the web view's download (an object URL on a temporary link);
// the shell puts it into the download folder.
export function downloadTextFile(name: string, text: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has its own copy by then; a minute is far more than it needs.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
