// Keeps a render that throws from unmounting the whole page: the error goes
// to the console and the boundary shows its fallback (nothing by default)
// in place of the part that failed.
import { Component } from 'react';

export default class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error, info) {
    console.error(`Render error in ${this.props.where}:`, error, info && info.componentStack);
  }

  render() {
    if (this.state.failed) return this.props.fallback ?? null;
    return this.props.children;
  }
}
