import { Component, type ReactNode } from 'react';
import { Button, Result } from 'antd';

// A view that throws while rendering shows this panel; "重试" renders the content again.
export default class ErrorBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error() };
  }

  componentDidCatch(error: unknown) {
    console.error('[Corvane] 页面渲染失败', error);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const text = (this.state.error as { message?: unknown })?.message;
    return (
      <Result
        status="error"
        title="页面出错了"
        subTitle={typeof text === 'string' && text !== '' ? text : '未知错误'}
        extra={
          <Button type="primary" onClick={() => this.setState({ error: null })}>
            重试
          </Button>
        }
      />
    );
  }
}
