// The response codes the declarations name are the names of the client's table
// of PC/SC statuses, neither more nor fewer (the table read from its module):
// a name on one side only is named in the compiler's error.
import type { SmartCardResponseCode } from '@corvane/client';
import { PCSC_STATUSES } from '../../src/codes.js';

declare function none<T extends never>(): void;

type Row = (typeof PCSC_STATUSES)[number];
type TableNames = NonNullable<Row['name']>;
none<Exclude<TableNames, SmartCardResponseCode>>(); // in the table, not declared
none<Exclude<SmartCardResponseCode, TableNames>>(); // declared, not in the table
// The error the table says a page gets for each status is one a page can meet.
none<Exclude<Row['error'], 'SmartCardError' | 'TypeError' | 'InvalidStateError' | 'AbortError' | 'UnknownError'>>();
