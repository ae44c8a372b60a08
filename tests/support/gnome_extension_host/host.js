// Loads a GNOME Shell extension of the ES-module form as GNOME Shell 45 to 49 do (an `await import()`
// of its extension.js, `new module.default(metadata)`), with a stand-in of the shell's extension.js
// from a GResource and a stand-in of `global.display` whose focus the test moves, on the session bus
// of its environment. With --as-shell it also stands for the shell that runs the extension: it owns
// org.gnome.Shell on the same connection and answers org.gnome.Shell.Extensions (ShellVersion,
// GetExtensionInfo with the state given, EnableExtension).
//
// usage: gjs -m host.js RESOURCE EXTENSION_DIR COMMANDS [--as-shell VERSION [--state N]]
// Prints "ready" once its names are owned, then reads commands, one a line, from the file COMMANDS
// (a FIFO the test writes), and answers each with a line on standard output:
//   enable | disable                    the extension's own (imported at the first enable);
//                                       answers "enabled" / "disabled"
//   focus TITLE | unfocus               a window (with a title and a wm-class) in front, or none
//   title TITLE                         the window in front changes its title
// Errors end the host with status 1 and the error on standard error.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import GObject from 'gi://GObject';
import System from 'system';

const [resourcePath, extensionPath, commandsPath, ...options] = ARGV;
const option = name => (options.includes(name) ? options[options.indexOf(name) + 1] : null);
Gio.resources_register(Gio.Resource.load(resourcePath));

let nextSequence = 1;
const FakeWindow = GObject.registerClass({
    Properties: {
        'title': GObject.ParamSpec.string('title', '', '', GObject.ParamFlags.READWRITE, ''),
        'wm-class': GObject.ParamSpec.string('wm-class', '', '', GObject.ParamFlags.READWRITE, ''),
    },
    Signals: { 'unmanaged': {} },
}, class FakeWindow extends GObject.Object {
    _init(params) {
        super._init(params);
        this._sequence = nextSequence++;
    }

    get_title() {
        return this.title;
    }

    get_stable_sequence() {
        return this._sequence;
    }
});

const FakeDisplay = GObject.registerClass({
    Properties: {
        'focus-window': GObject.ParamSpec.object('focus-window', '', '', GObject.ParamFlags.READWRITE,
            GObject.Object),
    },
}, class FakeDisplay extends GObject.Object {
    get_focus_window() {
        return this.focus_window;
    }
});

globalThis.global = { display: new FakeDisplay() };

const loop = new GLib.MainLoop(null, false);
let failed = false;
// (System.exit from within a promise's job does not end gjs: the loop ends, then the host)
const die = e => {
    printerr(String(e), e && e.stack ? e.stack : '');
    failed = true;
    loop.quit();
};

let extension = null;
let enabled = false;
async function enable() {
    if (!extension) {
        const dir = Gio.File.new_for_path(extensionPath);
        const [, bytes] = dir.get_child('metadata.json').load_contents(null);
        const metadata = JSON.parse(new TextDecoder().decode(bytes));
        const module = await import(dir.get_child('extension.js').get_uri());
        extension = new module.default({ ...metadata, dir, path: dir.get_path() });
    }
    if (!enabled)
        extension.enable();
    enabled = true;
}

function disable() {
    if (enabled)
        extension.disable();
    enabled = false;
}

const SHELL_XML = `
<node>
  <interface name="org.gnome.Shell.Extensions">
    <method name="GetExtensionInfo">
      <arg type="s" direction="in" name="uuid"/>
      <arg type="a{sv}" direction="out" name="info"/>
    </method>
    <method name="EnableExtension">
      <arg type="s" direction="in" name="uuid"/>
      <arg type="b" direction="out" name="success"/>
    </method>
    <property name="ShellVersion" type="s" access="read"/>
  </interface>
</node>`;

class StandInShell {
    get ShellVersion() {
        return option('--as-shell');
    }

    GetExtensionInfo([uuid]) {
        const state = enabled ? 1 : Number(option('--state'));
        return option('--state') === null && !enabled ? {} : { uuid: new GLib.Variant('s', uuid),
            state: new GLib.Variant('d', state) };
    }

    EnableExtensionAsync(params, invocation) {
        enable().then(() => invocation.return_value(new GLib.Variant('(b)', [true])),
            e => invocation.return_error_literal(Gio.IOErrorEnum, Gio.IOErrorEnum.FAILED, String(e)));
    }
}

async function main() {
    if (option('--as-shell')) {
        const shell = Gio.DBusExportedObject.wrapJSObject(SHELL_XML, new StandInShell());
        shell.export(Gio.DBus.session, '/org/gnome/Shell');
        await new Promise(resolve => Gio.bus_own_name_on_connection(Gio.DBus.session, 'org.gnome.Shell',
            Gio.BusNameOwnerFlags.NONE, resolve, null));
    }
    print('ready');

    // (opening a FIFO waits for its writer: in a thread of GIO's, not in the main loop)
    const file = Gio.File.new_for_path(commandsPath);
    const stream = await new Promise((resolve, reject) => file.read_async(GLib.PRIORITY_DEFAULT, null, (f, result) => {
        try {
            resolve(f.read_finish(result));
        } catch (e) {
            reject(e);
        }
    }));
    const input = new Gio.DataInputStream({ base_stream: stream });
    for (;;) {
        const line = await new Promise((resolve, reject) => input.read_line_async(GLib.PRIORITY_DEFAULT, null,
            (stream, result) => {
                try {
                    resolve(stream.read_line_finish_utf8(result)[0]);
                } catch (e) {
                    reject(e);
                }
            }));
        if (line === null)
            break;
        const [command, ...rest] = line.split(' ');
        const text = rest.join(' ');
        if (command === 'enable') {
            await enable();
            print('enabled');
        } else if (command === 'disable') {
            disable();
            print('disabled');
        } else if (command === 'focus') {
            global.display.focus_window = new FakeWindow({ title: text, 'wm-class': 'FakeApp' });
            print('focused');
        } else if (command === 'unfocus') {
            global.display.focus_window = null;
            print('unfocused');
        } else if (command === 'title') {
            global.display.focus_window.title = text;
            print('titled');
        } else {
            throw new Error(`unknown command ${command}`);
        }
    }
    loop.quit();
}

main().catch(die);
loop.run();
System.exit(failed ? 1 : 0);
