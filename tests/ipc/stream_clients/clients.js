// Drives two npm clients of the scanning daemon protocol against one server
// and prints what each concluded as one JSON object:
//   node clients.js MODULES SOCKET HOST PORT EICAR CLEAN FOLDER
// {"clamscan": {"ping":..., "eicar":..., "clean":..., "folder":..., "stream":...},
//  "clamdjs": {...}}; verdicts are true (infected), false (clean) or an error text.
'use strict';
const path = require('path');
const fs = require('fs');
const [modules, socket, host, port, eicar, clean, folder] = process.argv.slice(2);
const NodeClam = require(path.join(modules, 'clamscan'));
const clamdjs = require(path.join(modules, 'clamdjs'));

function settle(promise) {
    return promise.then((v) => v, (e) => 'error: ' + (e && e.message ? e.message : String(e)));
}

async function viaClamscan() {
    const out = {};
    let clam;
    try {
        clam = await new NodeClam().init({
            removeInfected: false,
            debugMode: false,
            scanRecursively: true,
            clamscan: { active: false },
            clamdscan: { socket: socket, host: false, port: false, timeout: 20000, localFallback: false,
                         multiscan: true, active: true, bypassTest: false },
            preference: 'clamdscan',
        });
    } catch (e) {
        return { init: 'error: ' + e.message };
    }
    out.ping = await settle(clam.ping().then((client) => { client.end(); return true; }));
    out.eicar = await settle(clam.isInfected(eicar).then((r) => r.isInfected));
    out.clean = await settle(clam.isInfected(clean).then((r) => r.isInfected));
    out.folder = await settle(clam.scanDir(folder).then((r) => r.badFiles.length > 0));
    out.folderBad = await settle(clam.scanDir(folder).then((r) => r.badFiles.map((f) => path.basename(f)).sort()));
    out.stream = await settle(clam.scanStream(fs.createReadStream(eicar)).then((r) => r.isInfected));
    out.cleanStream = await settle(clam.scanStream(fs.createReadStream(clean)).then((r) => r.isInfected));
    return out;
}

async function viaClamdjs() {
    const scanner = clamdjs.createScanner(host, Number(port));
    const out = {};
    out.ping = await settle(clamdjs.ping(host, Number(port), 5000));
    const verdict = (reply) => !clamdjs.isCleanReply(reply);
    out.eicar = await settle(scanner.scanFile(eicar, 5000).then(verdict));
    out.clean = await settle(scanner.scanFile(clean, 5000).then(verdict));
    out.stream = await settle(scanner.scanBuffer(fs.readFileSync(eicar), 5000).then(verdict));
    out.folder = await settle(scanner.scanDirectory(folder, { timeout: 5000 }).then((r) => r.Infected > 0));
    return out;
}

(async () => {
    const result = { clamscan: await viaClamscan(), clamdjs: await viaClamdjs() };
    process.stdout.write(JSON.stringify(result) + '\n');
})();
