// The floating widget's module. Its modes (dot, bar, panel) take this slot;
// until then it shows the dot. The widget keeps the update checks going for
// the whole run.
import './mini.css';
import { APP_ICON_WHITE_URL, useUpdate } from '../shared/UpdateRow.jsx';

export default function Mini() {
  useUpdate();
  return (
    <div class="widget" data-slot="widget">
      <div class="dot" data-state="off">
        <img class="dot-icon" src={APP_ICON_WHITE_URL} alt="" width="22" />
      </div>
    </div>
  );
}
