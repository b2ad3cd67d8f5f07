// What the engine's browser tests reach from the page: the engine, its loader and its decode path.
export { CompareEngine, decodersFor, piecesOn } from '../src/compare/engine'
export { CopyDecode, decodeCopy } from '../src/compare/decode'
export { parseMp4 } from '../src/compare/mp4'
export { toAdts } from '../src/compare/adts'
export { listeningCopyLoader } from '../src/compare/loader'
