/* The body of the Vantrel desktop program's GNOME Shell extension, shared by its two forms: the
 * legacy module form (GNOME Shell 43 and 44, legacy/) and the ES-module form (45 and later,
 * modules/). The build puts it in place of the marker line of each form's extension.js, after the
 * form's own imports of Gio, GLib, Meta and Shell, and before its Extension class, which starts an
 * AgentShell on enable and stops it on disable.
 *
 * On Wayland no ordinary client can learn which window has the focus, nor read another window's
 * pixels: the shell tells the program, under the program's own name on the session bus, which window
 * has the focus, signals whenever focus or title change, and takes that window's picture on request.
 * As GNOME keeps its own window list and screenshots from ordinary callers, only the program itself
 * is answered: the callers whose executable is named in a file "allowed-program" (beside this one, or
 * in the user's copy of this extension's folder). */

const BUS_NAME = 'example.vantrel.AgentShell';
const OBJECT_PATH = '/example/vantrel/AgentShell';
const INTERFACE_XML = `
<node>
  <interface name="example.vantrel.AgentShell">
    <method name="GetFocusedWindow">
      <arg type="a{sv}" direction="out" name="window"/>
    </method>
    <method name="PictureFocusedWindow">
      <arg type="u" direction="in" name="id"/>
      <arg type="ay" direction="out" name="png"/>
    </method>
    <signal name="FocusedWindowChanged">
      <arg type="a{sv}" name="window"/>
    </signal>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;

// `serial` counts the shell's announcements, so that a reader can tell the newer of two records;
// `open` lists the windows that have held the focus and are still there.
function describe(window, serial, open = null) {
    const record = { 'serial': new GLib.Variant('u', serial) };
    if (open)
        record['open'] = new GLib.Variant('au', open);
    if (!window)
        return record;
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    const rect = window.get_frame_rect();
    const text = s => new GLib.Variant('s', s || '');
    return Object.assign(record, {
        'id': new GLib.Variant('u', window.get_stable_sequence()),
        'title': text(window.get_title()),
        'wm-class': text(window.get_wm_class()),
        'app-id': text(app ? app.get_id() : ''),
        'sandboxed-app-id': text(window.get_sandboxed_app_id()),
        'pid': new GLib.Variant('i', window.get_pid()),
        'frame': new GLib.Variant('(iiii)', [rect.x, rect.y, rect.width, rect.height]),
        'is-x11': new GLib.Variant('b', window.get_client_type() === Meta.WindowClientType.X11),
    });
}

class AgentShell {
    constructor(dir) {
        this._dir = dir;
        this._window = null;
        this._serial = 0;
        this._allowedSenders = new Set();
        this._windowSignals = [];
        this._held = new Map();
        this._impl = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
    }

    // The extension's version (metadata.json's "version"): the program's set-up replaces an older one.
    get Version() {
        return @version@;
    }

    start() {
        this._impl.export(Gio.DBus.session, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._focusId = global.display.connect('notify::focus-window', () => this._follow());
        this._follow();
    }

    stop() {
        global.display.disconnect(this._focusId);
        this._watch(null);
        for (const [window, signal] of this._held.values())
            window.disconnect(signal);
        this._held.clear();
        Gio.bus_unown_name(this._nameId);
        this._impl.unexport();
    }

    GetFocusedWindowAsync(params, invocation) {
        this._callerAllowed(invocation.get_sender()).then(allowed => {
            if (!allowed) {
                invocation.return_error_literal(Gio.DBusError, Gio.DBusError.ACCESS_DENIED,
                    'only the Vantrel desktop program may ask');
                return;
            }
            invocation.return_value(new GLib.Variant('(a{sv})',
                [describe(this._window, this._serial, [...this._held.keys()])]));
        });
    }

    PictureFocusedWindowAsync([id], invocation) {
        this._callerAllowed(invocation.get_sender()).then(allowed => {
            if (!allowed) {
                invocation.return_error_literal(Gio.DBusError, Gio.DBusError.ACCESS_DENIED,
                    'only the Vantrel desktop program may ask');
                return;
            }
            const window = global.display.get_focus_window();
            if (!window || window.get_stable_sequence() !== id) {
                invocation.return_error_literal(Gio.IOErrorEnum, Gio.IOErrorEnum.NOT_FOUND,
                    'that window is no longer in front');
                return;
            }
            const stream = Gio.MemoryOutputStream.new_resizable();
            new Shell.Screenshot().screenshot_window(false, false, stream, (shot, result) => {
                try {
                    shot.screenshot_window_finish(result);
                    stream.close(null);
                    const png = GLib.Variant.new_from_bytes(new GLib.VariantType('ay'), stream.steal_as_bytes(), true);
                    invocation.return_value(GLib.Variant.new_tuple([png]));
                } catch (e) {
                    invocation.return_error_literal(Gio.IOErrorEnum, Gio.IOErrorEnum.FAILED, String(e.message));
                }
            });
        });
    }

    // The caller's process, as the bus itself knows it, must run one of the allowed programs. A
    // connection's unique name is never given to another, so a caller once let in stays let in.
    _callerAllowed(sender) {
        if (this._allowedSenders.has(sender))
            return Promise.resolve(true);
        return new Promise(resolve => {
            Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                'GetConnectionUnixProcessID', new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
                Gio.DBusCallFlags.NONE, 5000, null, (bus, result) => {
                    try {
                        const [pid] = bus.call_finish(result).deepUnpack();
                        const program = GLib.file_read_link(`/proc/${pid}/exe`);
                        const allowed = readAllowed(this._dir).includes(program);
                        if (allowed)
                            this._allowedSenders.add(sender);
                        resolve(allowed);
                    } catch (e) {
                        resolve(false);
                    }
                });
        });
    }

    _follow() {
        const window = global.display.get_focus_window();
        this._hold(window);
        this._watch(window);
        this._announce();
    }

    // A window that held the focus is followed until it is gone, and its going announced: the program
    // goes on with the user's window while one of its own is in front, but only while it is there.
    _hold(window) {
        if (!window)
            return;
        const id = window.get_stable_sequence();
        if (this._held.has(id))
            return;
        const signal = window.connect('unmanaged', () => {
            this._held.delete(id);
            this._announce();
        });
        this._held.set(id, [window, signal]);
    }

    _watch(window) {
        for (const id of this._windowSignals)
            this._window.disconnect(id);
        this._windowSignals = [];
        this._window = window;
        if (window) {
            for (const property of ['title', 'wm-class'])
                this._windowSignals.push(window.connect(`notify::${property}`, () => this._announce()));
        }
    }

    // Everyone on the bus sees the signal: it tells only that something changed.
    _announce() {
        this._serial = (this._serial + 1) % 0x100000000;
        this._impl.emit_signal('FocusedWindowChanged',
            new GLib.Variant('(a{sv})', [describe(null, this._serial)]));
    }
}

// The programs that may ask: absolute paths, one a line, from this folder and from the user's copy
// of it, read for each new caller, so that the program's set-up step can name itself at once.
function readAllowed(dir) {
    const userCopy = Gio.File.new_for_path(GLib.build_filenamev([GLib.get_user_data_dir(), 'gnome-shell',
        'extensions', 'vantrel-agent@vantrel.example']));
    const programs = [];
    for (const folder of [dir, userCopy]) {
        try {
            const [, bytes] = folder.get_child('allowed-program').load_contents(null);
            const lines = new TextDecoder().decode(bytes).split('\n').map(l => l.trim());
            programs.push(...lines.filter(l => l.startsWith('/')));
        } catch (e) {
            // no list there
        }
    }
    return programs;
}
