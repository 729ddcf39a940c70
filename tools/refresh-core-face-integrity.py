#!/usr/bin/env python3
"""Writes the SHA-256 of frontend/norvi-home-face.js into the integrity attribute of
frontend/norvi-core-face.html. Run from anywhere after changing the face script."""
import base64
import hashlib
import os
import re
import sys

FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'frontend')


def main():
    with open(os.path.join(FRONTEND, 'norvi-home-face.js'), 'rb') as f:
        digest = base64.b64encode(hashlib.sha256(f.read()).digest()).decode()
    page = os.path.join(FRONTEND, 'norvi-core-face.html')
    with open(page, encoding='utf-8') as f:
        text = f.read()
    new, count = re.subn(r'(<script src="norvi-home-face\.js" integrity=")sha256-[A-Za-z0-9+/=]+(")',
                         r'\g<1>sha256-' + digest + r'\g<2>', text)
    if count != 1:
        print('norvi-core-face.html: the face script element was not found', file=sys.stderr)
        return 1
    with open(page, 'w', encoding='utf-8') as f:
        f.write(new)
    return 0


if __name__ == '__main__':
    sys.exit(main())
