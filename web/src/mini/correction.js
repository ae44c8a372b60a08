// The body of a one-click correction: a rule for the run's site (or app)
// with the new category and/or verdict.
export function correction_body(run, change) {
  const body = { scope: 'rule', match: run.urlHost ? { host: run.urlHost } : { app: run.appName } };
  if (change.category !== undefined) body.category = change.category;
  if (change.verdict !== undefined) body.focus = change.verdict === 'unproductive' ? 'distraction' : 'productive';
  const segment = { appName: run.appName };
  if (run.urlHost) segment.urlHost = run.urlHost;
  if (run.title) segment.windowTitle = run.title;
  body.segment = segment;
  return body;
}
