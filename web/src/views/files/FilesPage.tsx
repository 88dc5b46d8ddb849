// Route "/files": a placeholder until the files page lands here.
export default function FilesPage() {
  return (
    <div className="remote-files-placeholder" data-view="files">
      <h2>文件中心</h2>
      <p>文件传输将在此处提供。</p>
    </div>
  );
}
