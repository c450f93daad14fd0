// The parts of appium-ios-remotexpc the comparisons drive, loaded from its
// compiled modules (the package exports only its index). Nothing of it may
// reach past the loopback: the signing server it would call is answered
// here, and plain HTTP(S) requests are refused outright.
import http from 'node:http';
import https from 'node:https';

process.env.APPIUM_IOS_REMOTEXPC_LOG_LEVEL ??= 'error';

const base = new URL('../../node_modules/appium-ios-remotexpc/build/src/', import.meta.url);
const load = (path) => import(new URL(path, base));

for (const transport of [http, https]) {
  for (const method of ['request', 'get']) {
    transport[method] = () => {
      throw new Error('the oracle tests make no outside requests');
    };
  }
}

export const appium = {
  handshake: async () => (await load('lib/remote-xpc/handshake.js')).default,
  catalogClient: async () => (await load('lib/remote-xpc/rsd-service-catalog-client.js')).RsdServiceCatalogClient,
  dvt: async () => (await load('services/ios/dvt/index.js')).DVTSecureSocketProxyService,
  locationSimulation: async () => (await load('services/ios/dvt/instruments/location-simulation.js')).LocationSimulation,
  mounter: async () => (await load('services/ios/mobile-image-mounter/index.js')).MobileImageMounterService,
  tss: async () => (await load('lib/tss/index.js')).getManifestFromTSS,
  parseXmlPlist: async () => (await load('lib/plist/index.js')).parseXmlPlist,
  dtxWriter: async () => ({
    NSKeyedArchiverEncoder: (await load('services/ios/dvt/nskeyedarchiver-encoder.js')).NSKeyedArchiverEncoder,
    createBinaryPlist: (await load('lib/plist/index.js')).createBinaryPlist,
  }),
};

/**
 * Runs `fn` with the signing server answered by `answer(body)` (the XML
 * request the library posts); gives back what `fn` returned and the bodies.
 */
export async function withSigningServer(answer, fn) {
  const axios = (await import(new URL('../axios/index.js', new URL('../../', base)))).default;
  const bodies = [];
  const previous = axios.defaults.adapter;
  axios.defaults.adapter = async (config) => {
    bodies.push({ url: config.url, body: String(config.data), headers: { ...config.headers } });
    return { data: answer(String(config.data)), status: 200, statusText: 'OK', headers: {}, config, request: {} };
  };
  try {
    return { result: await fn(), bodies };
  } finally {
    axios.defaults.adapter = previous;
  }
}

/** A service object that connects to [host, port] instead of asking a tunnel registry. */
export function direct(service, port) {
  service.resolveServiceAddress = async () => ['::1', port];
  return service;
}
