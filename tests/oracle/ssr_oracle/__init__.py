"""Independent model of the ShadowsocksR plug-in chain: ciphers, protocols and
obfuscations, client and server side, driven by scripted random inputs so that
every frame can be reproduced byte for byte."""
