// The approval view, in the approval window ("full") and as the main window's host dock
// ("dock"): a placeholder until the approval view lands here.
export default function ApprovalView({ form }: { form: 'full' | 'dock' }) {
  return (
    <div className={form === 'dock' ? 'host-dock-placeholder' : 'host-approval-placeholder'} data-view={`approval-${form}`}>
      {form === 'dock' ? '有待处理的连接请求' : '暂无连接请求'}
    </div>
  );
}
