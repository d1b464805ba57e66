-- The two tables that the port usage monitor reads: one row per connector-server cluster, and one
-- row per TCP port allocated to a cluster. Only the columns the monitor's query names matter; the
-- others make the tables look like the ones in service.
CREATE TABLE IF NOT EXISTS spa_connector_server_cluster (
  cluster_id BIGINT NOT NULL,
  cluster_name VARCHAR(128) NULL,
  region VARCHAR(64) NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (cluster_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS spa_connector_server_cluster_port_usage (
  id BIGINT NOT NULL AUTO_INCREMENT,
  cluster_id BIGINT NOT NULL,
  tcp_port INT NULL,
  use_status VARCHAR(16) NOT NULL DEFAULT 'open',
  is_deleted TINYINT NOT NULL DEFAULT 0,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY idx_cluster_status (cluster_id, use_status, is_deleted)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;
