// A stand-in for GNOME Shell 45's resource:///org/gnome/shell/extensions/extension.js: what an
// extension's Extension class gets from it (the metadata, its uuid, path and folder).
export class Extension {
    constructor(metadata) {
        this.metadata = metadata;
    }

    get uuid() {
        return this.metadata.uuid;
    }

    get path() {
        return this.metadata.path;
    }

    get dir() {
        return this.metadata.dir;
    }
}
