// Start of the page in both windows: error reports, then the window's own
// module, chosen by the window's label and fetched on demand.
import { render } from 'preact';
import './styles/main.css';
import { start_error_reports } from './frame/error_reports.js';
import { invoke, window_label } from './frame/shell.js';
import { ThemeKeeper } from './frame/ThemeKeeper.jsx';
import { OnDemand } from './frame/OnDemand.jsx';

start_error_reports(window, invoke);

const widget = window_label() === 'mini';
const load = widget ? () => import('./mini/Mini.jsx') : () => import('./main/App.jsx');
document.body.classList.add('vn', widget ? 'mini-body' : 'desk');

render(
  <>
    <ThemeKeeper />
    <OnDemand load={load} />
  </>,
  document.getElementById('root'),
);
