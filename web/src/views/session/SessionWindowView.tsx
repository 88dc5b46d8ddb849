// The session window's content (windows labelled "remote-session-…"): a placeholder until the
// session view lands here.
export default function SessionWindowView() {
  return (
    <div className="remote-session-placeholder" data-view="session-window">
      正在连接远程设备...
    </div>
  );
}
