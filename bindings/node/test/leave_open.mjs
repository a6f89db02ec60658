// Run by tunnel.test.mjs as a child process: opens a tunnel, never closes it, and ends.
import {Client} from 'quorclient';
import {config} from './support.mjs';

const client = new Client();
await client.tunnelViaService({config: config({record: process.argv[2], observe: true})});
